// How a scan splits between workers: by the bytes the target can read, not by
// address, since most of a range is holes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/address_space.h"
#include "search/scan_settings.h"
#include "target/process_api.h"

namespace kova::search {

// One worker's part of a scan: the start positions from start up to end.
struct Share {
    Address start = 0;
    Address end = 0;

    bool operator==(const Share&) const = default;
};

// The cores this process may run on: those of the processor its CPU affinity
// leaves it; at least 1.
unsigned AvailableWorkers();

// The workers a scan asked for takes: AvailableWorkers for kAllWorkers.
unsigned WorkerCount(unsigned workers);

// Splits [start, end) into at most `workers` consecutive shares that cover
// it, each holding about as many readable bytes (committed, readable and
// not guarded, as the target describes its regions; what it cannot describe
// counts as unreadable) as the others. Every share but the first starts on a
// page boundary, where a chunk of one scan from start would start too. There
// are fewer shares where there are fewer readable pages than workers or
// fewer than minimumShare readable bytes for each; one when end <= start.
std::vector<Share> PlanShares(target::ProcessApi& api, target::HANDLE process, Address start,
                              Address end, unsigned workers, std::uint64_t minimumShare);

// The shares of a scan of [start, end) with the workers asked for: with all
// workers, as many as gain from them.
std::vector<Share> PlanScan(target::ProcessApi& api, target::HANDLE process, Address start,
                            Address end, unsigned workers);

}  // namespace kova::search
