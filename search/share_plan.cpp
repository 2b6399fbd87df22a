#include "search/share_plan.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "target/region_access.h"

namespace kova::search {

namespace {

// With all workers, a share holds at least this many readable bytes: less
// is read sooner than a thread is started for it.
constexpr std::uint64_t kShareOfAllWorkers = 4 * kDefaultReadSpan;

// The readable stretches of [start, end), ascending.
std::vector<Share> ReadableStretches(target::ProcessApi& api, target::HANDLE process, Address start,
                                     Address end) {
    std::vector<Share> stretches;
    Address address = start;
    while (address < end) {
        const std::optional<target::RegionInfo> region =
            api.VirtualQueryEx(process, PageOf(address));
        if (!region || region->RegionSize == 0) {
            break;
        }
        const Address regionEnd = std::min(end, region->BaseAddress + region->RegionSize);
        if (regionEnd <= address) {
            break;
        }
        if (target::IsReadable(*region)) {
            if (!stretches.empty() && stretches.back().end == address) {
                stretches.back().end = regionEnd;
            } else {
                stretches.push_back({address, regionEnd});
            }
        }
        address = regionEnd;
    }
    return stretches;
}

}  // namespace

unsigned AvailableWorkers() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cores = std::min(cores, static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed))));
    }
    return cores;
}

unsigned WorkerCount(unsigned workers) {
    return workers == kAllWorkers ? AvailableWorkers() : workers;
}

std::vector<Share> PlanShares(target::ProcessApi& api, target::HANDLE process, Address start,
                              Address end, unsigned workers, std::uint64_t minimumShare) {
    if (end <= start || workers <= 1) {
        return {{start, std::max(start, end)}};
    }
    const std::vector<Share> stretches = ReadableStretches(api, process, start, end);
    std::uint64_t readable = 0;
    for (const Share& stretch : stretches) {
        readable += stretch.end - stretch.start;
    }
    const std::uint64_t perShare = std::max<std::uint64_t>(minimumShare, kPageSize);
    const auto count =
        static_cast<unsigned>(std::clamp<std::uint64_t>(readable / perShare, 1, workers));
    std::vector<Share> shares{{start, end}};
    // The cut before share k lies k / count of the readable bytes in,
    // brought down to its page; a cut that would not move on is left out.
    std::size_t stretch = 0;
    std::uint64_t before = 0;  // readable bytes of the stretches passed
    for (unsigned k = 1; k < count; ++k) {
        const std::uint64_t target = readable * k / count;
        while (before + (stretches[stretch].end - stretches[stretch].start) <= target) {
            before += stretches[stretch].end - stretches[stretch].start;
            ++stretch;
        }
        const Address cut = PageOf(stretches[stretch].start + (target - before));
        if (cut > shares.back().start && cut < end) {
            shares.back().end = cut;
            shares.push_back({cut, end});
        }
    }
    return shares;
}

std::vector<Share> PlanScan(target::ProcessApi& api, target::HANDLE process, Address start,
                            Address end, unsigned workers) {
    const std::uint64_t minimumShare = workers == kAllWorkers ? kShareOfAllWorkers : kPageSize;
    return PlanShares(api, process, start, end, WorkerCount(workers), minimumShare);
}

}  // namespace kova::search
