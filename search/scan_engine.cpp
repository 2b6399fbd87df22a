#include "search/scan_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/address_space.h"
#include "core/codecs.h"
#include "search/pattern_finder.h"
#include "search/scanner.h"
#include "search/share_plan.h"
#include "target/scoped_handle.h"

namespace kova::search {

namespace {

using target::HANDLE;
using target::ProcessApi;

// With all workers, a share holds at least this many readable bytes: less
// is read sooner than a thread is started for it.
constexpr std::uint64_t kShareOfAllWorkers = 4 * kDefaultReadSpan;
// And a refine pass gives each worker at least this many results.
constexpr std::size_t kRefineShareOfAllWorkers = 256;
// How often the waiting thread looks at the workers, for the title.
constexpr auto kProgressInterval = std::chrono::milliseconds(20);

unsigned WorkerCount(unsigned workers) {
    return workers == kAllWorkers ? AvailableWorkers() : workers;
}

// A match a scan found: where it begins and where its chunk begins.
struct Hit {
    Address address = 0;
    Address chunk = 0;
};

// One worker of a search and what it found. Its hits are shared under the
// mutex while it runs; reach and failed are read once done is set.
struct Worker {
    explicit Worker(Share s, std::size_t limit)
        : share(s), position(s.start), wanted(limit), validFrom(s.start) {}

    // Hits at or after from; called with the mutex held.
    std::size_t CountFrom(Address from) const {
        return static_cast<std::size_t>(
            hits.end() - std::lower_bound(hits.begin(), hits.end(), from,
                                          [](const Hit& h, Address a) { return h.address < a; }));
    }

    const Share share;
    std::atomic<Address> position;    // where its scan is
    std::atomic<std::size_t> wanted;  // stops once it holds this many valid hits
    std::atomic<Address> validFrom;   // hits below it do not count
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<Hit> hits;
    Address reach = 0;    // where its scan ended
    bool failed = false;  // it could not scan; its share is scanned again
};

// Where one scan from the first share's start stands after the shares
// before next: every share whose worker is done, in order, as far as they
// are done and its hits can be taken as they are.
struct Standing {
    std::size_t next = 0;        // the first share not settled
    Address effectiveStart = 0;  // where one scan would start that share
    std::size_t count = 0;       // hits of the settled shares, up to the limit
    bool reached = false;        // the limit is among them
    bool blocked = false;        // next's worker is done but must be scanned again
};

Standing Settle(const std::vector<std::unique_ptr<Worker>>& workers, std::size_t limit) {
    Standing standing;
    Address goesOn = workers.front()->share.start;  // where one scan goes on
    for (; standing.next < workers.size(); ++standing.next) {
        Worker& worker = *workers[standing.next];
        // A skip over unreadable memory may carry one scan past a share's
        // start; it then starts there, or not at all.
        standing.effectiveStart = std::max(worker.share.start, goesOn);
        if (!worker.done.load()) {
            return standing;
        }
        if (standing.effectiveStart >= worker.share.end) {
            goesOn = standing.effectiveStart;
            continue;
        }
        if (standing.effectiveStart > worker.share.start || worker.failed) {
            standing.blocked = true;
            return standing;
        }
        {
            const std::lock_guard lock(worker.mutex);
            standing.count += worker.hits.size();
        }
        if (standing.count >= limit) {
            standing.count = limit;
            standing.reached = true;
            return standing;
        }
        goesOn = worker.reach;
    }
    return standing;
}

// Finds up to limit matches of pattern from the first share's start to the
// last share's end, as one scan would, with one worker thread a share while
// this thread reports progress. Later shares stop as soon as earlier ones
// hold the limit.
std::vector<Hit> ScanShares(ProcessApi& api, HANDLE process, const AddressSpace& space,
                            std::span<const std::uint8_t> pattern, const Progress& progress,
                            std::uint32_t readSpan, const std::vector<Share>& shares,
                            std::size_t limit) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (const Share& share : shares) {
        workers.push_back(std::make_unique<Worker>(share, limit));
    }
    std::mutex changedMutex;
    std::condition_variable changed;
    const auto tell = [&] {
        { const std::lock_guard lock(changedMutex); }
        changed.notify_one();
    };
    // The start is shown before anything is read, as one scan shows it.
    Address reported = shares.front().start;
    if (progress) {
        progress(reported);
    }
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (const auto& owned : workers) {
        Worker& worker = *owned;
        threads.emplace_back([&api, process, &space, pattern, readSpan, &tell, &worker = worker] {
            try {
                const Progress where = [&worker](Address address) {
                    worker.position.store(address, std::memory_order_relaxed);
                };
                Scanner scanner(api, process, space, pattern, where, readSpan);
                worker.reach = scanner.Scan(
                    worker.share.start, worker.share.end,
                    [&](Address address, Address chunk) {
                        std::size_t valid = 0;
                        {
                            const std::lock_guard lock(worker.mutex);
                            worker.hits.push_back({address, chunk});
                            valid = worker.CountFrom(worker.validFrom.load());
                        }
                        tell();
                        return valid < worker.wanted.load();
                    },
                    &worker.cancel);
            } catch (...) {
                worker.failed = true;
            }
            worker.done.store(true);
            tell();
        });
    }

    for (;;) {
        {
            std::unique_lock lock(changedMutex);
            changed.wait_for(lock, kProgressInterval);
        }
        const Standing standing = Settle(workers, limit);
        if (standing.reached) {
            for (std::size_t k = standing.next + 1; k < workers.size(); ++k) {
                workers[k]->cancel.store(true);
            }
        }
        if (standing.reached || standing.blocked || standing.next == workers.size()) {
            break;
        }
        // The first share not done: it needs only what the shares before
        // it lack, and only from where one scan would start it.
        Worker& current = *workers[standing.next];
        current.validFrom.store(standing.effectiveStart);
        current.wanted.store(limit - standing.count);
        Address frontier = std::max(current.position.load(), standing.effectiveStart);
        {
            const std::lock_guard lock(current.mutex);
            const std::size_t valid = current.CountFrom(standing.effectiveStart);
            if (valid >= limit - standing.count) {
                const Hit& last =
                    current.hits[current.hits.size() - valid + (limit - standing.count) - 1];
                frontier = std::min(frontier, last.chunk);
            }
        }
        if (progress && frontier > reported) {
            reported = frontier;
            progress(reported);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // The hits of one scan, share after share; a share one scan would have
    // started elsewhere than its worker did is scanned again from there.
    std::vector<Hit> found;
    Address goesOn = shares.front().start;
    for (const auto& owned : workers) {
        Worker& worker = *owned;
        const Address start = std::max(worker.share.start, goesOn);
        if (start >= worker.share.end) {
            goesOn = start;
            continue;
        }
        std::vector<Hit> hits;
        Address reach = worker.reach;
        if (start > worker.share.start || worker.failed) {
            Scanner scanner(api, process, space, pattern, nullptr, readSpan);
            reach = scanner.Scan(start, worker.share.end, [&](Address address, Address chunk) {
                hits.push_back({address, chunk});
                return found.size() + hits.size() < limit;
            });
        } else {
            hits = std::move(worker.hits);
        }
        for (const Hit& hit : hits) {
            found.push_back(hit);
            if (found.size() == limit) {
                return found;
            }
        }
        goesOn = reach;
    }
    return found;
}

// Scans [start, end) for up to limit matches, with the workers asked for.
std::vector<Hit> Scan(ProcessApi& api, HANDLE process, const AddressSpace& space,
                      std::span<const std::uint8_t> pattern, const Progress& progress,
                      std::uint32_t readSpan, unsigned workers, Address start, Address end,
                      std::size_t limit) {
    const std::uint64_t minimumShare = workers == kAllWorkers ? kShareOfAllWorkers : kPageSize;
    const std::vector<Share> shares =
        PlanShares(api, process, start, end, WorkerCount(workers), minimumShare);
    if (shares.size() > 1) {
        return ScanShares(api, process, space, pattern, progress, readSpan, shares, limit);
    }
    std::vector<Hit> found;
    Scanner(api, process, space, pattern, progress, readSpan)
        .Scan(start, end, [&](Address address, Address chunk) {
            found.push_back({address, chunk});
            return found.size() < limit;
        });
    return found;
}

}  // namespace

ForwardSearchResult SearchForward(ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                                  Address viewAddress, std::span<const std::uint8_t> pattern,
                                  const Progress& progress, std::uint32_t readSpan,
                                  unsigned workers) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    ForwardSearchResult result{.opened = true, .hit = std::nullopt};
    // From the view's second row; nothing when the view shows the last row.
    const Address start = viewAddress + 16;
    if (start < space.End() && start < space.Highest()) {
        const std::vector<Hit> found = Scan(api, process.get(), space, pattern, progress, readSpan,
                                            workers, start, space.Highest(), 1);
        if (!found.empty()) {
            result.hit = found.front().address;
        }
    }
    return result;
}

RangeSearchResult RangeSearchFirstPass(ProcessApi& api, ProcessId targetPid,
                                       const AddressSpace& space, AddressRange range,
                                       std::span<const std::uint8_t> pattern,
                                       const Progress& progress, std::uint32_t readSpan,
                                       unsigned workers) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    RangeSearchResult result{.opened = true, .results = {}, .tooManyAt = std::nullopt};
    if (range.last >= range.first) {
        const std::vector<Hit> found = Scan(api, process.get(), space, pattern, progress, readSpan,
                                            workers, range.first, range.last + 1, kMaxRangeResults);
        for (const Hit& hit : found) {
            result.results.push_back(hit.address);
        }
        if (found.size() == kMaxRangeResults) {
            result.tooManyAt = found.back().chunk;
        }
    }
    return result;
}

RefineResult RefineResults(ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                           std::span<const Address> results, std::span<const std::uint8_t> pattern,
                           unsigned workers) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    const auto length = static_cast<std::int32_t>(pattern.size());
    std::vector<char> keep(results.size());
    // Last to first within each part, as the list is walked when items are
    // deleted from it.
    const auto refine = [&](std::size_t from, std::size_t to) {
        std::vector<std::uint8_t> buffer(pattern.size());
        for (std::size_t i = to; i-- > from;) {
            const std::uint32_t delivered =
                api.ReadProcessMemory(process.get(), results[i], buffer);
            keep[i] = delivered == pattern.size() && SameBytes(buffer, pattern, length);
        }
    };
    std::size_t parts = WorkerCount(workers);
    if (workers == kAllWorkers) {
        parts = std::min(parts, results.size() / kRefineShareOfAllWorkers);
    }
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(results.size(), 1));
    if (parts == 1) {
        refine(0, results.size());
    } else {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < parts; ++k) {
            threads.emplace_back(refine, results.size() * k / parts,
                                 results.size() * (k + 1) / parts);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    RefineResult result{.opened = true, .kept = {}};
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (keep[i]) {
            result.kept.push_back(results[i]);
        }
    }
    return result;
}

}  // namespace kova::search
