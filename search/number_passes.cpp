/*
 * Finds the numbers in another process's memory that satisfy an expression, and narrows earlier
 * results down by reading them again. A first pass drives the scan engine over writable memory
 * with the matcher that suits the expression; a refine splits the stored runs between workers,
 * each with its own RunRefiner and output store, and joins the outputs in order. Both open the
 * target first and end in Finished, which flushes the store and checks the target once more before
 * results count as done. The previous store is only read, so it is still there if a refine fails.
 * Two helpers list a store's addresses or cut it off at one.
 */
#include "search/number_passes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/free_space.h"
#include "search/number_compare.h"
#include "search/number_matcher.h"
#include "search/share_plan.h"
#include "search/stretch_scan.h"
#include "search/writable_memory.h"
#include "target/scoped_handle.h"

namespace kova::search {

namespace {

// Results closer than this share one piece of a scattered read: reading a
// few bytes more costs less than another piece.
constexpr Address kPieceGap = 64;

// A pass ends with its target still there, or it has read nothing that
// tells the list anything.
bool StillThere(target::ProcessApi& api, ProcessId targetPid, const AddressSpace& space) {
    return static_cast<bool>(target::OpenTarget(api, target::kAccessRead, targetPid, space));
}

// Where the free space can't be told, the pass may start; a store that then fails to write is
// caught by whole() and Flush().
bool HasRoom(const StoreSettings& settings, std::uint64_t bytes) {
    const auto free = FreeSpace(settings.folder);
    return !free || *free >= bytes;
}

// An empty bitmap stands for a run with every position kept, so a dense run without gaps needs no
// marks.
bool KeptBit(const std::vector<std::uint64_t>& kept, std::size_t k) {
    return kept.empty() || ((kept[k / 64] >> (k % 64)) & 1) != 0;
}

// The refine of one run, read and compared by one worker.
class RunRefiner {
  public:
    // The expression's format must have the width of the store being refined: run.bytes and
    // run.values are cut up by it.
    RunRefiner(target::ProcessApi& api, target::HANDLE process, const NumberExpression& expression)
        : api_(api),
          process_(process),
          comparison_(expression),
          width_(expression.format.Width()) {}

    void Refine(const ResultRun& run, NumberStore& out) {
        if (run.form == ResultRun::Form::Dense) {
            RefineDense(run, out);
        } else {
            RefineSparse(run, out);
        }
    }

  private:
    bool Keeps(std::span<const std::uint8_t> now, std::span<const std::uint8_t> before) const {
        return comparison_.Test(now.data(), before.data());
    }

    // The run's memory in one read, and where it falls short page by page
    // on, so a page gone from the middle drops only its own results.
    void RefineDense(const ResultRun& run, NumberStore& out) {
        // now_ is laid out as run.bytes, offset for offset, so one Mark call can compare the two.
        const std::size_t length = run.bytes.size();
        now_.resize(length);
        gaps_.clear();
        // Each short read marks the rest of its page as a gap and goes on at the next page. With
        // 4096-byte pages, a page-aligned run of 12288 bytes and its middle page gone, the first
        // read gives 4096, the gap is {4096, 8192}, and the next read starts at 8192. Since the
        // end of the page lies past the address, the loop moves on even when a read brings
        // nothing.
        for (std::size_t at = 0; at < length;) {
            at += api_.ReadProcessMemory(process_, run.base + at,
                                         std::span(now_).subspan(at, length - at));
            if (at < length) {
                const std::size_t next =
                    std::min<std::size_t>(length, PageOf(run.base + at) + kPageSize - run.base);
                gaps_.push_back({at, next});
                at = next;
            }
        }
        next_.form = ResultRun::Form::Dense;
        next_.base = run.base;
        next_.stride = run.stride;
        next_.positions = run.positions;
        next_.kept.resize(BitmapWords(run.positions));
        // Bytes in a gap are left over from an earlier run or from the resize, so marks set there
        // mean nothing until the loop over gaps_ clears them.
        std::uint64_t count = comparison_.Mark(now_.data(), run.bytes.data(), run.stride,
                                               run.positions, next_.kept.data());
        // Positions no longer results, or whose bytes the read missed, go.
        if (!run.kept.empty()) {
            for (std::size_t word = 0; word < next_.kept.size(); ++word) {
                next_.kept[word] &= run.kept[word];
            }
        }
        for (const auto& [from, to] : gaps_) {
            // The first position whose bytes reach into the gap, which may start before it. For
            // width 4 and a gap from 4096, stride 4 gives 4092 / 4 + 1 = 1024, at offset 4096;
            // stride 1 gives 4093, whose last byte is at 4096.
            const std::size_t first = from < width_ ? 0 : (from - width_) / run.stride + 1;
            const std::size_t last =
                std::min<std::size_t>(run.positions, (to - 1) / run.stride + 1);
            for (std::size_t k = first; k < last; ++k) {
                next_.kept[k / 64] &= ~(std::uint64_t{1} << (k % 64));
            }
        }
        // Mark counted before bits were taken away, so its count stands only if nothing was
        // cleared.
        if (!run.kept.empty() || !gaps_.empty()) {
            count = 0;
            for (const std::uint64_t word : next_.kept) {
                count += static_cast<std::uint64_t>(std::popcount(word));
            }
        }
        if (count == 0) {
            return;
        }
        // Few survivors take less room as a list than as the memory around
        // them.
        const std::uint64_t asList = count * (4 + width_);
        // 1024 four-byte values side by side take 4096 bytes, and 128 more for marks once some are
        // gone. At 8 bytes a listed result, 527 survivors (4216) become a list, while 528 (4224)
        // stay as memory.
        const std::uint64_t asMemory = length + (count == run.positions ? 0 : run.positions / 8);
        if (asList < asMemory) {
            for (std::size_t k = 0; k < run.positions; ++k) {
                if (KeptBit(next_.kept, k)) {
                    // The value stored is the one just read, so the next refine compares with this
                    // pass and not with the first.
                    out.Add(run.base + k * run.stride,
                            std::span(now_).subspan(k * run.stride, width_));
                }
            }
            return;
        }
        // Cleared rather than filled with ones: without marks, all positions are kept.
        if (count == run.positions) {
            next_.kept.clear();
        }
        // Lends the buffer to next_ for the call, which spares a copy, and takes it back so the
        // next run can use its capacity.
        next_.bytes.swap(now_);
        out.Add(next_);
        next_.bytes.swap(now_);
    }

    // The run's results in pieces, each as many neighbours as lie close
    // within one page, all read in one scattered read.
    void RefineSparse(const ResultRun& run, NumberStore& out) {
        const std::size_t n = run.addresses.size();
        pieces_.clear();
        pieceOf_.resize(n);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Address address = run.addresses[i];
            if (!pieces_.empty()) {
                target::ReadPiece& last = pieces_.back();
                const Address lastEnd = last.address + last.count;
                // A piece stays within one page, because it counts as read whole or not at all:
                // reaching into an unreadable page, it would take its good neighbours with it. A
                // value that itself crosses a page gets a piece of its own. An address below the
                // piece's start, possible in an unsorted list, starts a new piece too, since a
                // piece grows only upwards.
                if (address <= lastEnd + kPieceGap &&
                    PageOf(address + width_ - 1) == PageOf(last.address) &&
                    address >= last.address) {
                    // With width 4, results at 0x1000 and 0x1020 share a piece: it ended at
                    // 0x1004, now ends at 0x1024, and count is 36. The maximum keeps the piece
                    // from shrinking when an address lies below the one before it.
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
        // The pieces' bytes are taken to lie in now_ one after another, without the gaps between
        // pieces; pieceAt_ below is built on that.
        api_.ReadScattered(process_, pieces_, now_, whole_);
        pieceAt_.resize(pieces_.size());
        std::size_t at = 0;
        for (std::size_t p = 0; p < pieces_.size(); ++p) {
            pieceAt_[p] = at;
            at += pieces_[p].count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t p = pieceOf_[i];
            // A piece that wasn't read whole drops its results, as their current values are
            // unknown.
            if (whole_[p] == 0) {
                continue;
            }
            const auto value = std::span(now_).subspan(
                pieceAt_[p] + (run.addresses[i] - pieces_[p].address), width_);
            if (Keeps(value, std::span(run.values).subspan(i * width_, width_))) {
                out.Add(run.addresses[i], value);
            }
        }
    }

    target::ProcessApi& api_;
    const target::HANDLE process_;
    const NumberComparison comparison_;
    const std::size_t width_;
    // Kept from run to run, so a worker allocates once.
    std::vector<std::uint8_t> now_;
    // Offsets into now_ that the read missed, from and one past the end.
    std::vector<std::pair<std::size_t, std::size_t>> gaps_;
    std::vector<target::ReadPiece> pieces_;
    // For each result, the index of the piece that holds it.
    std::vector<std::size_t> pieceOf_;
    // For each piece, where its bytes begin in now_.
    std::vector<std::size_t> pieceAt_;
    // For each piece, nonzero when it was read in full.
    std::vector<std::uint8_t> whole_;
    ResultRun next_;
};

// The refine of every run of previous, the runs split between workers in
// order; the calling thread tells the progress meanwhile.
std::optional<NumberStore> RefineRuns(target::ProcessApi& api, target::HANDLE process,
                                      const NumberStore& previous,
                                      const NumberExpression& expression, const ScanSettings& scan,
                                      const StoreSettings& storeSettings) {
    // No more workers than runs, but at least one, so that outs.front() exists even when there is
    // nothing to refine.
    const std::size_t runs = previous.RunCount();
    const std::size_t workers =
        std::max<std::size_t>(1, std::min<std::size_t>(WorkerCount(scan.workers), runs));
    std::vector<NumberStore> outs;
    for (std::size_t k = 0; k < workers; ++k) {
        outs.emplace_back(previous.format(), storeSettings);
    }
    // Set by a worker that can't go on; the others see it before their next run and stop.
    std::atomic<bool> failed{false};
    // Where each worker is: 0 before its first run, all ones once it is done, so that finished
    // workers drop out of the minimum.
    std::vector<std::atomic<Address>> positions(workers);
    std::atomic<std::size_t> running{workers};
    std::mutex mutex;
    std::condition_variable ended;
    auto work = [&](std::size_t k) {
        RunRefiner refiner(api, process, expression);
        ResultRun run;
        // The shares follow one another without gap or overlap: 10 runs for 4 workers split at 0,
        // 2, 5, 7 and 10. ReadRun is called on previous from several threads at once and has to
        // allow that.
        for (std::size_t i = runs * k / workers; i < runs * (k + 1) / workers && !failed; ++i) {
            if (!previous.ReadRun(i, run)) {
                failed = true;
                break;
            }
            positions[k].store(run.form == ResultRun::Form::Dense || run.addresses.empty()
                                   ? run.base
                                   : run.addresses.front());
            refiner.Refine(run, outs[k]);
            if (!outs[k].whole()) {
                failed = true;
            }
        }
        positions[k].store(~Address{0});
        if (!outs[k].Flush()) {
            failed = true;
        }
        // Lowered under the mutex, so the waiting thread can't test running, miss this
        // notification and then sleep on.
        const std::lock_guard lock(mutex);
        --running;
        ended.notify_all();
    };
    {
        // Declared in an inner block and before the lock: on the way out the lock is released
        // first, then the threads are joined, so outs and failed are read below with no worker
        // left.
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < workers; ++k) {
            positions[k].store(0);
            threads.emplace_back(work, k);
        }
        std::unique_lock lock(mutex);
        while (!ended.wait_for(lock, std::chrono::milliseconds(40), [&] { return running == 0; })) {
            if (scan.progress) {
                // The lowest address a worker is still at. It isn't told while it is 0, as some
                // worker then has no run yet.
                Address lowest = ~Address{0};
                for (const auto& position : positions) {
                    lowest = std::min(lowest, position.load());
                }
                // The callback runs without the mutex, so a slow one doesn't hold up workers that
                // are finishing.
                lock.unlock();
                if (lowest != 0 && lowest != ~Address{0}) {
                    scan.progress(lowest);
                }
                lock.lock();
            }
        }
    }
    if (failed) {
        return std::nullopt;
    }
    NumberStore result = std::move(outs.front());
    // Joined in the workers' order, which is the order of the runs in previous.
    for (std::size_t k = 1; k < workers; ++k) {
        if (!result.Append(std::move(outs[k]))) {
            return std::nullopt;
        }
    }
    return result;
}

// The store's state is looked at first, and the target after the last read: a process that ended
// midway makes reads fail, which would look like results that no longer hold. An empty store, left
// by a refine that couldn't read or write a run, also gives WriteFailed.
NumberPass Finished(std::optional<NumberStore> store, target::ProcessApi& api, ProcessId targetPid,
                    const AddressSpace& space) {
    if (!store || !store->Flush() || !store->whole()) {
        return {NumberPass::Outcome::WriteFailed, std::nullopt};
    }
    if (!StillThere(api, targetPid, space)) {
        return {NumberPass::Outcome::TargetGone, std::nullopt};
    }
    return {NumberPass::Outcome::Done, std::move(store)};
}

}  // namespace

NumberPass NumberFirstPass(target::ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                           AddressRange range, const NumberExpression& expression, bool everyByte,
                           const ScanSettings& scan, const StoreSettings& storeSettings) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    const NumberFormat& format = expression.format;
    // Without everyByte, just addresses that are a multiple of the width are candidates.
    const std::size_t stride = everyByte ? 1 : format.Width();
    const bool any = expression.op == NumberOp::Any;
    // The flag for spans has to agree with the matcher used below: with AnyNumberMatcher a hit is
    // a whole span, which NumberHits would otherwise take for a single value.
    NumberHits found(format, stride, any, storeSettings);
    if (range.last >= range.first) {
        const Address end = range.last + 1;
        WritableMemory memory(api, process.get(), range.first, end);
        // Asked for this operator alone, as it keeps the memory itself; how much the others will
        // keep isn't known before the scan.
        if (any && !HasRoom(storeSettings, memory.Bytes())) {
            return {NumberPass::Outcome::NotEnoughSpace, std::nullopt};
        }
        if (any) {
            ScanStretch(memory, process.get(), space, AnyNumberMatcher(format.Width(), stride),
                        range.first, end, scan, found);
        } else if (expression.op == NumberOp::Equal && !format.IsFloat()) {
            // An integer has one byte pattern, so it can be searched for as such. A float's Equal
            // is a range of values and goes to NumberMatcher.
            ScanStretch(memory, process.get(), space,
                        EqualNumberMatcher(format, expression.first, stride), range.first, end,
                        scan, found);
        } else {
            ScanStretch(memory, process.get(), space, NumberMatcher(expression, stride),
                        range.first, end, scan, found);
        }
    }
    return Finished(std::move(found.store()), api, targetPid, space);
}

// Needs room for a second store beside the previous one. At one position a byte, the marks add a
// bit for each byte, an eighth: 800 MB stored asks for 900 MB free.
NumberPass NumberRefinePass(target::ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                            const NumberStore& previous, const NumberExpression& expression,
                            const ScanSettings& scan, const StoreSettings& storeSettings) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    // A refine keeps no more than it had, give or take the marks of which
    // positions of a stretch of memory are kept.
    if (!HasRoom(storeSettings, previous.StoredBytes() + previous.StoredBytes() / 8)) {
        return {NumberPass::Outcome::NotEnoughSpace, std::nullopt};
    }
    return Finished(RefineRuns(api, process.get(), previous, expression, scan, storeSettings), api,
                    targetPid, space);
}

// Makes a store of the given addresses and refines it, so a plain list goes the same way as
// earlier results. Their earlier values are set to zero, so an operator that looks at those
// compares with zero: Increased would hold for a value above it.
NumberPass NumberRefineAddresses(target::ProcessApi& api, ProcessId targetPid,
                                 const AddressSpace& space, std::span<const Address> addresses,
                                 const NumberExpression& expression, const ScanSettings& scan,
                                 const StoreSettings& storeSettings) {
    NumberStore listed(expression.format, storeSettings);
    const std::vector<std::uint8_t> noValue(expression.format.Width());
    for (const Address address : addresses) {
        listed.Add(address, noValue);
    }
    // Flushed before the refine, which reads the list back run by run.
    if (!listed.Flush()) {
        return {NumberPass::Outcome::WriteFailed, std::nullopt};
    }
    return NumberRefinePass(api, targetPid, space, listed, expression, scan, storeSettings);
}

// A run that can't be read gives an empty list rather than part of one.
std::vector<Address> NumberResultAddresses(const NumberStore& store) {
    std::vector<Address> addresses;
    const std::size_t width = store.format().Width();
    ResultRun run;
    for (std::size_t i = 0; i < store.RunCount(); ++i) {
        if (!store.ReadRun(i, run)) {
            return {};
        }
        ForEachResult(run, width, [&](Address address, Bytes) {
            addresses.push_back(address);
            return true;
        });
    }
    return addresses;
}

// Keeps the results that begin below end, even if their bytes run past it. It relies on ascending
// order, both within a sparse run and between runs, since it stops at the first address that isn't
// below.
std::optional<NumberStore> NumberResultsBelow(const NumberStore& store, Address end,
                                              const StoreSettings& storeSettings) {
    NumberStore below(store.format(), storeSettings);
    const std::size_t width = store.format().Width();
    ResultRun run;
    for (std::size_t i = 0; i < store.RunCount(); ++i) {
        if (!store.ReadRun(i, run)) {
            return std::nullopt;
        }
        if (run.form == ResultRun::Form::Sparse) {
            for (std::size_t k = 0; k < run.addresses.size() && run.addresses[k] < end; ++k) {
                below.Add(run.addresses[k], std::span(run.values).subspan(k * width, width));
            }
            continue;
        }
        if (run.base >= end) {
            break;
        }
        // The division rounds up: with base 0x1000, stride 4 and end 0x100A, (10 + 3) / 4 = 3
        // positions remain, at 0x1000, 0x1004 and 0x1008. As base lies below end, there is at
        // least one, so inside - 1 can't wrap.
        const auto inside = static_cast<std::uint32_t>(
            std::min<Address>(run.positions, (end - run.base + run.stride - 1) / run.stride));
        if (inside < run.positions) {
            run.positions = inside;
            // Up to the end of the last position's value, not its start: three four-byte values at
            // stride 4 need 2 * 4 + 4 = 12 bytes.
            run.bytes.resize((inside - 1) * run.stride + width);
            if (!run.kept.empty()) {
                run.kept.resize((inside + 63) / 64);
                // Clears marks past the new last position, which would still count as results: 3
                // positions leave the mask 0b111. A full last word is skipped, because there the
                // mask would come out as 0 and wipe it.
                if (inside % 64 != 0) {
                    run.kept.back() &= (std::uint64_t{1} << (inside % 64)) - 1;
                }
            }
        }
        below.Add(run);
    }
    if (!below.Flush() || !below.whole()) {
        return std::nullopt;
    }
    return below;
}

}  // namespace kova::search
