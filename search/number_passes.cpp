#include "search/number_passes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/free_space.h"
#include "search/number_matcher.h"
#include "search/share_plan.h"
#include "search/store_refiner.h"
#include "search/stretch_scan.h"
#include "search/writable_memory.h"
#include "target/scoped_handle.h"

namespace kova::search {

namespace {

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

// A worker's share of what a pass may hold in memory, so a pass holds no
// more however many workers it runs.
StoreSettings ShareOf(const StoreSettings& settings, std::size_t workers) {
    StoreSettings share = settings;
    share.memoryLimit =
        std::max<std::size_t>(1, settings.memoryLimit / std::max<std::size_t>(workers, 1));
    return share;
}

// The refine of every run of previous, the runs split between workers in
// order; the calling thread tells the progress meanwhile.
std::optional<NumberStore> RefineRuns(target::ProcessApi& api, target::HANDLE process,
                                      const NumberStore& previous,
                                      const NumberExpression& expression, const ScanSettings& scan,
                                      const StoreSettings& storeSettings) {
    const std::size_t runs = previous.RunCount();
    const std::size_t workers =
        std::max<std::size_t>(1, std::min<std::size_t>(WorkerCount(scan.workers), runs));
    std::vector<NumberStore> outs;
    for (std::size_t k = 0; k < workers; ++k) {
        outs.emplace_back(previous.format(), ShareOf(storeSettings, workers));
    }
    std::atomic<bool> failed{false};
    std::vector<std::atomic<Address>> positions(workers);
    std::atomic<std::size_t> running{workers};
    std::mutex mutex;
    std::condition_variable ended;
    auto work = [&](std::size_t k) {
        StoreRefiner refiner(api, process, expression);
        for (std::size_t i = runs * k / workers; i < runs * (k + 1) / workers && !failed; ++i) {
            positions[k].store(previous.FirstOf(i));
            if (!refiner.Refine(previous, i, outs[k])) {
                failed = true;
                break;
            }
            if (!outs[k].whole()) {
                failed = true;
            }
        }
        positions[k].store(~Address{0});
        if (!outs[k].Flush()) {
            failed = true;
        }
        const std::lock_guard lock(mutex);
        --running;
        ended.notify_all();
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < workers; ++k) {
            positions[k].store(0);
            threads.emplace_back(work, k);
        }
        std::unique_lock lock(mutex);
        while (!ended.wait_for(lock, std::chrono::milliseconds(40), [&] { return running == 0; })) {
            if (scan.progress) {
                Address lowest = ~Address{0};
                for (const auto& position : positions) {
                    lowest = std::min(lowest, position.load());
                }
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
    // The workers' stores join one of the whole limit, files taken over
    // as they are.
    NumberStore result(previous.format(), storeSettings);
    for (std::size_t k = 0; k < workers; ++k) {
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
    const std::size_t stride = everyByte ? 1 : format.Width();
    const bool any = expression.op == NumberOp::Any;
    NumberHits found(format, stride, any, storeSettings,
                     ShareOf(storeSettings, WorkerCount(scan.workers)));
    if (range.last >= range.first) {
        const Address end = range.last + 1;
        WritableMemory memory(api, process.get(), range.first, end);
        if (any && !HasRoom(storeSettings, memory.Bytes())) {
            return {NumberPass::Outcome::NotEnoughSpace, std::nullopt};
        }
        if (any) {
            ScanStretch(memory, process.get(), space, AnyNumberMatcher(format.Width(), stride),
                        range.first, end, scan, found);
        } else if (expression.op == NumberOp::Equal && !format.IsFloat()) {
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

}  // namespace kova::search
