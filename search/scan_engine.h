// The scans behind Search Hex/String/Next and Range Search: a forward search
// for the first match, a range search collecting every match, and the
// refine pass that re-reads a result list. Plain functions over the
// process-access interface; each opens the target for reading and closes it
// before it returns.
//
// Memory is scanned as the page-by-page procedure does it: start positions
// in 4096-byte chunks, a chunk whose read falls short skipped together with
// the rest of its region as VirtualQueryEx reports it (one whose region ends
// at or before the chunk moves on to the next page; a failed query ends the
// scan, but for the top pages of the 32-bit space, which are tried page by
// page),
// and a match counted only where all its bytes could be read, so a match
// may run on past the chunk, past the range and past MaxAppAddress into
// readable memory, but not past an unreadable page or the end of the view's
// address space. Reads cover many pages at once; the results are the same.
//
// The target is opened in the view's address space, whose highest
// application address is MaxAppAddress and whose end the searches stop at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "search/progress.h"
#include "search/scan_settings.h"
#include "target/process_api.h"

namespace kova::search {

// A first pass stops at this many results.
inline constexpr std::size_t kMaxRangeResults = 2000;

struct ForwardSearchResult {
    // False: the target did not open and nothing was scanned.
    bool opened = false;
    std::optional<Address> hit;

    bool operator==(const ForwardSearchResult&) const = default;
};

// Scans the start positions from viewAddress + 16 (none when that passes the
// end of the space) up to MaxAppAddress - 1 for the first match of pattern.
ForwardSearchResult SearchForward(target::ProcessApi& api, ProcessId targetPid,
                                  const AddressSpace& space, Address viewAddress,
                                  std::span<const std::uint8_t> pattern, const Progress& progress,
                                  std::uint32_t readSpan = kDefaultReadSpan,
                                  unsigned workers = kAllWorkers);

struct RangeSearchResult {
    // False: the target did not open; the result list stays as it was.
    bool opened = false;
    // The match addresses, ascending, at most kMaxRangeResults.
    std::vector<Address> results;
    // Set when the scan stopped at kMaxRangeResults: the address of the chunk
    // in which the last result was found, the caption of the "Too Many
    // Results" notice. The scan ends as soon as that result is found, so the
    // caller shows the notice on return, before anything else.
    std::optional<Address> tooManyAt;

    bool operator==(const RangeSearchResult&) const = default;
};

// The first pass: every start position from range.first through range.last
// (none when last < first), overlapping matches included.
RangeSearchResult RangeSearchFirstPass(target::ProcessApi& api, ProcessId targetPid,
                                       const AddressSpace& space, AddressRange range,
                                       std::span<const std::uint8_t> pattern,
                                       const Progress& progress,
                                       std::uint32_t readSpan = kDefaultReadSpan,
                                       unsigned workers = kAllWorkers);

struct RefineResult {
    // False: the target did not open; the result list stays as it was.
    bool opened = false;
    // The results that still hold pattern, in their order.
    std::vector<Address> kept;

    bool operator==(const RefineResult&) const = default;
};

// The refine pass: reads pattern.size() bytes at each result, in one read
// each (with one worker the last one first), and keeps those that were read
// in full and equal the pattern.
RefineResult RefineResults(target::ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                           std::span<const Address> results, std::span<const std::uint8_t> pattern,
                           unsigned workers = kAllWorkers);

}  // namespace kova::search
