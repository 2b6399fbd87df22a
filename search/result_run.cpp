#include "search/result_run.h"

#include <algorithm>
#include <limits>

#include "search/run_codec.h"

namespace kova::search {

DenseRun::DenseRun(Address base, std::uint32_t stride, std::uint32_t positions,
                   std::vector<std::uint8_t> bytes)
    : base_(base), stride_(stride), positions_(positions), bytes_(std::move(bytes)) {}

void DenseRun::Drop(std::uint64_t k) {
    if (kept_.empty()) {
        kept_.assign(BitmapWords(positions_), ~std::uint64_t{0});
        if (positions_ % 64 != 0) {
            kept_.back() &= (std::uint64_t{1} << (positions_ % 64)) - 1;
        }
    }
    kept_[k / 64] &= ~(std::uint64_t{1} << (k % 64));
}

std::uint64_t DenseRun::Count() const {
    if (kept_.empty()) {
        return positions_;
    }
    std::uint64_t count = 0;
    for (const std::uint64_t word : kept_) {
        count += static_cast<std::uint64_t>(std::popcount(word));
    }
    return count;
}

bool DenseRun::operator==(const DenseRun& other) const {
    if (base_ != other.base_ || stride_ != other.stride_ || positions_ != other.positions_ ||
        bytes_ != other.bytes_) {
        return false;
    }
    for (std::uint64_t k = 0; k < positions_; ++k) {
        if (Keeps(k) != other.Keeps(k)) {
            return false;
        }
    }
    return true;
}

std::uint64_t Count(const ResultRun& run) {
    return std::visit([](const auto& form) { return form.Count(); }, run);
}

bool IsWellFormed(const SparseRun& run, std::size_t width) {
    constexpr Address kLast = std::numeric_limits<Address>::max();
    if (RunLayout::Values(run).size() != run.size() * width) {
        return false;
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
        if ((i > 0 && run.address(i) <= run.address(i - 1)) ||
            run.address(i) > kLast - (width - 1)) {
            return false;
        }
    }
    return true;
}

bool IsWellFormed(const DenseRun& run, std::size_t width) {
    constexpr Address kLast = std::numeric_limits<Address>::max();
    if (run.positions() == 0) {
        return true;  // holds nothing, whatever else it carries
    }
    // Neither factor reaches 2^32, so the product does not overflow.
    const std::uint64_t size = std::uint64_t{run.positions() - 1} * run.stride() + width;
    return run.stride() > 0 && RunLayout::Bytes(run).size() == size &&
           run.base() <= kLast - (size - 1);
}

bool IsWellFormed(const ResultRun& run, std::size_t width) {
    return std::visit([&](const auto& form) { return IsWellFormed(form, width); }, run);
}

}  // namespace kova::search
