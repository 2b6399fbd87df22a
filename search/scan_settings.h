// How a scan is run: how many workers, how much each read asks for, and
// whom it tells its progress.
#pragma once

#include <cstdint>

#include "search/progress.h"

namespace kova::search {

// The scans run on worker threads, each on its own share of the readable
// bytes, while the calling thread waits and reports progress. kAllWorkers
// takes one worker per core this process may run on, for as much memory as
// gains from them; another count is taken as it is, shares of a page and
// more allowing. Whatever the count, the results are those of one scan.
inline constexpr unsigned kAllWorkers = 0;

// Bytes asked for in one read (rounded down to whole pages, at least one):
// large enough that the cost of a read call vanishes behind the copy, small
// enough that the copied bytes are still in the cache when they are
// searched. The scans take another size only for tests and measurements.
inline constexpr std::uint32_t kDefaultReadSpan = 256 * 1024;

struct ScanSettings {
    Progress progress;
    std::uint32_t readSpan = kDefaultReadSpan;
    unsigned workers = kAllWorkers;
};

}  // namespace kova::search
