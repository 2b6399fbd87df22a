#include "search/store_refiner.h"

#include <algorithm>
#include <bit>
#include <span>

#include "search/run_codec.h"
#include "search/run_storage.h"

namespace kova::search {

namespace {

// Results closer than this share one piece of a scattered read: reading a
// few bytes more costs less than another piece.
constexpr Address kPieceGap = 64;

}  // namespace

StoreRefiner::StoreRefiner(target::ProcessApi& api, target::HANDLE process,
                           const NumberExpression& expression)
    : api_(api), process_(process), comparison_(expression), width_(expression.format.Width()) {}

bool StoreRefiner::Refine(const NumberStore& previous, std::size_t index, NumberStore& out) {
    const RunStorage& storage = previous.storage();
    if (index < storage.RunCount() && storage.ShapeOf(index).dense) {
        const RunShape shape = storage.ShapeOf(index);
        // Whole words of positions a slice, so a slice's marks start on a
        // word of the run's.
        const std::uint32_t most = std::max<std::uint32_t>(
            64,
            static_cast<std::uint32_t>(kRefineSliceBytes / std::max(shape.stride, 1u) / 64 * 64));
        for (std::uint32_t from = 0; from < shape.positions; from += most) {
            const std::uint32_t count = std::min(most, shape.positions - from);
            if (!storage.ReadSlice(index, width_, from, count, slice_)) {
                return false;
            }
            RefineDense(slice_, out);
        }
        return true;
    }
    if (!previous.ReadRun(index, run_)) {
        return false;
    }
    std::visit(
        [&](const auto& form) {
            if constexpr (std::is_same_v<std::decay_t<decltype(form)>, DenseRun>) {
                RefineDense(form, out);
            } else {
                RefineSparse(form, out);
            }
        },
        run_);
    return true;
}

// The run's memory in one read, and where it falls short page by page on,
// so a page gone from the middle drops only its own results.
void StoreRefiner::RefineDense(const DenseRun& run, NumberStore& out) {
    const std::vector<std::uint8_t>& before = RunLayout::Bytes(run);
    const std::vector<std::uint64_t>& wasKept = RunLayout::Kept(run);
    const std::size_t length = before.size();
    const std::uint32_t stride = run.stride();
    const std::uint32_t positions = run.positions();
    now_.resize(length);
    gaps_.clear();
    for (std::size_t at = 0; at < length;) {
        at += api_.ReadProcessMemory(process_, run.base() + at,
                                     std::span(now_).subspan(at, length - at));
        if (at < length) {
            const std::size_t next =
                std::min<std::size_t>(length, PageOf(run.base() + at) + kPageSize - run.base());
            gaps_.push_back({at, next});
            at = next;
        }
    }
    RunLayout::Shape(next_, run.base(), stride, positions);
    std::vector<std::uint64_t>& kept = RunLayout::Kept(next_);
    kept.resize(BitmapWords(positions));
    std::uint64_t count =
        comparison_.Mark(now_.data(), before.data(), stride, positions, kept.data());
    // Positions no longer results, or whose bytes the read missed, go.
    if (!wasKept.empty()) {
        for (std::size_t word = 0; word < kept.size(); ++word) {
            kept[word] &= wasKept[word];
        }
    }
    for (const auto& [from, to] : gaps_) {
        const std::size_t first = from < width_ ? 0 : (from - width_) / stride + 1;
        const std::size_t last = std::min<std::size_t>(positions, (to - 1) / stride + 1);
        for (std::size_t k = first; k < last; ++k) {
            kept[k / 64] &= ~(std::uint64_t{1} << (k % 64));
        }
    }
    if (!wasKept.empty() || !gaps_.empty()) {
        count = 0;
        for (const std::uint64_t word : kept) {
            count += static_cast<std::uint64_t>(std::popcount(word));
        }
    }
    if (count == 0) {
        return;
    }
    // Few survivors take less room as a list than as the memory around
    // them.
    const std::uint64_t asList = count * (4 + width_);
    const std::uint64_t asMemory = length + (count == positions ? 0 : positions / 8);
    if (asList < asMemory) {
        for (std::size_t k = 0; k < positions; ++k) {
            if (next_.Keeps(k)) {
                out.Add(run.base() + k * stride, std::span(now_).subspan(k * stride, width_));
            }
        }
        return;
    }
    if (count == positions) {
        kept.clear();
    }
    std::vector<std::uint8_t>& bytes = RunLayout::Bytes(next_);
    bytes.swap(now_);
    out.Add(next_);
    bytes.swap(now_);
}

// The run's results in pieces, each as many neighbours as lie close within
// one page, all read in one scattered read.
void StoreRefiner::RefineSparse(const SparseRun& run, NumberStore& out) {
    const std::size_t n = run.size();
    pieces_.clear();
    pieceOf_.resize(n);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Address address = run.address(i);
        if (!pieces_.empty()) {
            target::ReadPiece& last = pieces_.back();
            const Address lastEnd = last.address + last.count;
            if (address <= lastEnd + kPieceGap &&
                PageOf(address + width_ - 1) == PageOf(last.address) && address >= last.address) {
                const Address end = std::max(lastEnd, address + width_);
                bytes += end - lastEnd;
                last.count = static_cast<std::uint32_t>(end - last.address);
                pieceOf_[i] = pieces_.size() - 1;
                continue;
            }
        }
        pieces_.push_back({address, static_cast<std::uint32_t>(width_)});
        pieceOf_[i] = pieces_.size() - 1;
        bytes += width_;
    }
    now_.resize(bytes);
    whole_.assign(pieces_.size(), 0);
    api_.ReadScattered(process_, pieces_, now_, whole_);
    pieceAt_.resize(pieces_.size());
    std::size_t at = 0;
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
        pieceAt_[p] = at;
        at += pieces_[p].count;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = pieceOf_[i];
        if (whole_[p] == 0) {
            continue;
        }
        const auto value =
            std::span(now_).subspan(pieceAt_[p] + (run.address(i) - pieces_[p].address), width_);
        if (comparison_.Test(value.data(), run.Value(i, width_).data())) {
            out.Add(run.address(i), value);
        }
    }
}

}  // namespace kova::search
