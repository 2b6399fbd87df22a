/*
 * Opens the target for reading, scans or re-reads its memory, and returns plain result values.
 * Both searches go through one helper that collects matches up to a limit: 1 for the forward
 * search, kMaxRangeResults for the range search. The refine pass does not scan; it reads the bytes
 * at each known address, split over threads that each fill their own part of a shared flag array,
 * which is gathered once they have joined. The handle belongs to the calling function, so its
 * threads must end before it returns.
 */
#include "search/scan_engine.h"

#include <algorithm>
#include <thread>

#include "core/codecs.h"
#include "search/hit_store.h"
#include "search/pattern_finder.h"
#include "search/share_plan.h"
#include "search/stretch_scan.h"
#include "target/scoped_handle.h"

namespace kova::search {

namespace {

using target::ProcessApi;

// A refine pass gives each worker at least this many results with all
// workers.
constexpr std::size_t kRefineShareOfAllWorkers = 256;

// The matches of pattern from start up to end, at most limit of them.
HitList FindMatches(ProcessApi& api, target::HANDLE process, const AddressSpace& space,
                    std::span<const std::uint8_t> pattern, Address start, Address end,
                    std::size_t limit, const ScanSettings& settings) {
    HitList found(limit);
    // The finder is a temporary that lives until this call returns; a Scanner keeps only a
    // reference to its matcher, so nothing may use it later.
    ScanStretch(api, process, space, PatternFinder(pattern), start, end, settings, found);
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
        // With a limit of 1 the list holds the first match or nothing.
        const HitList found = FindMatches(api, process.get(), space, pattern, start,
                                          space.Highest(), 1, {progress, readSpan, workers});
        if (found.size() > 0) {
            result.hit = found.hits().front().address;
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
        // The last address is itself a start position, while the helper's end is exclusive, hence
        // the + 1.
        const HitList found =
            FindMatches(api, process.get(), space, pattern, range.first, range.last + 1,
                        kMaxRangeResults, {progress, readSpan, workers});
        for (const Hit& hit : found.hits()) {
            result.results.push_back(hit.address);
        }
        // A range with exactly kMaxRangeResults matches sets this too, as the count alone decides.
        if (found.size() == kMaxRangeResults) {
            result.tooManyAt = found.hits().back().chunk;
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
    // One char a result, not vector<bool>, whose packed bits would make neighbouring threads write
    // to the same word.
    std::vector<char> keep(results.size());
    // Last to first within each part, as the list is walked when items are
    // deleted from it.
    const auto refine = [&](std::size_t from, std::size_t to) {
        std::vector<std::uint8_t> buffer(pattern.size());
        // The test compares before it decrements, so i runs from to - 1 down to from and does not
        // wrap when from is 0.
        for (std::size_t i = to; i-- > from;) {
            const std::uint32_t delivered =
                api.ReadProcessMemory(process.get(), results[i], buffer);
            // The length is checked first, since after a short read the buffer may still hold
            // bytes of the previous result.
            keep[i] = delivered == pattern.size() && SameBytes(buffer, pattern, length);
        }
    };
    std::size_t parts = WorkerCount(workers);
    if (workers == kAllWorkers) {
        parts = std::min(parts, results.size() / kRefineShareOfAllWorkers);
    }
    // With all workers on 8 cores, 1000 results give 1000 / 256 = 3 parts, and 200 give 0, raised
    // to 1. An explicit count is capped at one part a result; an empty list still gets one part,
    // which does nothing.
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(results.size(), 1));
    if (parts == 1) {
        refine(0, results.size());
    } else {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < parts; ++k) {
            // Neighbouring parts share a bound, so none overlap or leave a gap: 10 results in 3
            // parts split as 0-3, 3-6 and 6-10.
            threads.emplace_back(refine, results.size() * k / parts,
                                 results.size() * (k + 1) / parts);
        }
        // The threads use keep, results and the handle by reference, so all must end before the
        // flags are read.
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
