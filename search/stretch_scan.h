// The scan engine for any matcher and any hit store: a stretch of the
// target's memory split into shares by its readable bytes, one worker a
// share while the calling thread tells the progress, and the shares' hits
// put together as one scan from the stretch's start would have found them.
// A scan for something new is a new matcher and, where it keeps something
// else of each hit or more of them, a new store; never a copy of this.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/address_space.h"
#include "search/hit_store.h"
#include "search/matcher.h"
#include "search/scan_settings.h"
#include "search/scanner.h"
#include "search/share_merge.h"
#include "search/share_plan.h"
#include "search/share_watch.h"
#include "search/share_workers.h"
#include "target/process_api.h"

namespace kova::search {

namespace detail {

// The scan of several shares, each on a worker thread, while this thread
// watches; then the shares one scan would have started elsewhere are
// scanned again here, and the hits one scan finds are appended to found.
template <Matcher M, HitStore S>
void ScanShares(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
                const M& matcher, std::span<const Share> shares, const ScanSettings& settings,
                S& found) {
    const std::size_t limit = found.limit();
    std::vector<S> stores;
    stores.reserve(shares.size());
    for (std::size_t k = 0; k < shares.size(); ++k) {
        stores.push_back(found.Fresh());
    }
    // The start is told before anything is read, as one scan tells it.
    AscendingProgress progress(settings.progress, shares.front().start);
    std::vector<ShareOutcome> outcomes;
    {
        ShareWorkers workers(shares, limit, [&](std::size_t k, ShareWorkers::Control& control) {
            S& store = stores[k];
            Scanner<M> scanner(
                api, process, space, matcher,
                [&control](Address address) { control.SetPosition(address); }, settings.readSpan);
            return scanner.Scan(
                shares[k].start, shares[k].end,
                [&](Address address, Address chunk, std::span<const std::uint8_t> bytes) {
                    store.Add(address, chunk, bytes);
                    control.SetHits(store.size());
                    return control.Wants(store.size());
                },
                &control.cancelled());
        });
        WatchShares(workers, shares, limit, progress);
        workers.Join();
        outcomes = workers.Outcomes();
    }
    for (;;) {
        const Standing standing = Settle(shares, outcomes, limit);
        if (standing.state != Standing::State::Rescan) {
            for (std::size_t k = 0; k < shares.size(); ++k) {
                if (standing.taken[k] > 0) {
                    found.Append(std::move(stores[k]), standing.taken[k]);
                }
            }
            return;
        }
        // Not caught: a share that fails here fails the scan.
        const std::size_t k = standing.next;
        const std::size_t lacking = limit - standing.count;
        S store = found.Fresh();
        Scanner<M> scanner(api, process, space, matcher, progress.AsProgress(), settings.readSpan);
        const Address reach =
            scanner.Scan(standing.from, shares[k].end,
                         [&](Address address, Address chunk, std::span<const std::uint8_t> bytes) {
                             store.Add(address, chunk, bytes);
                             return store.size() < lacking;
                         });
        outcomes[k] = {.done = true,
                       .failed = false,
                       .start = standing.from,
                       .reach = reach,
                       .hits = store.size()};
        stores[k] = std::move(store);
    }
}

}  // namespace detail

// Finds what matcher looks for at the positions from start up to end, into
// found (empty), up to its limit, as one scan in page-bounded chunks would:
// a chunk whose read falls short is skipped with the rest of its region, and
// a hit counts only where all its width could be read. Runs on the workers
// the settings ask for.
template <Matcher M, HitStore S>
void ScanStretch(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
                 const M& matcher, Address start, Address end, const ScanSettings& settings,
                 S& found) {
    if (found.limit() == 0) {
        return;
    }
    const std::vector<Share> shares = PlanScan(api, process, start, end, settings.workers);
    if (shares.size() > 1) {
        detail::ScanShares(api, process, space, matcher, shares, settings, found);
        return;
    }
    Scanner<M>(api, process, space, matcher, settings.progress, settings.readSpan)
        .Scan(start, end, [&](Address address, Address chunk, std::span<const std::uint8_t> bytes) {
            found.Add(address, chunk, bytes);
            return found.size() < found.limit();
        });
}

}  // namespace kova::search
