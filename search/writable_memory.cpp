/*
 * Narrows another process interface to the regions that were readable and writable when this
 * object was built. The constructor walks the regions once into sorted stretches; reads and
 * queries then look their address up there, so regions that change later are still judged by that
 * first walk.
 */
#include "search/writable_memory.h"

#include <algorithm>

#include "target/region_access.h"

namespace kova::search {

WritableMemory::WritableMemory(target::ProcessApi& api, target::HANDLE process, Address start,
                               Address end)
    : ForwardingProcessApi(api) {
    Address address = start;
    while (address < end) {
        const auto region = api.VirtualQueryEx(process, PageOf(address));
        if (!region || region->RegionSize == 0) {
            break;
        }
        const Address regionEnd = region->BaseAddress + region->RegionSize;
        // Each round must move address forward; a region that ends at or before it, as when the
        // sum wraps, would loop forever.
        if (regionEnd <= address) {
            break;
        }
        if (target::IsReadableAndWritable(*region)) {
            // Touching regions become one stretch, so a value may cross their border: with
            // 0x1000-0x2000 and 0x2000-0x3000 joined, 8 bytes at 0x1ffc are asked for whole, not
            // cut to 4.
            if (!stretches_.empty() && stretches_.back().end == region->BaseAddress) {
                stretches_.back().end = regionEnd;
            } else {
                stretches_.push_back({region->BaseAddress, regionEnd});
            }
            // The stretch keeps the whole region, but only its part within the range counts:
            // region 0x1000-0x3000 in range 0x1800-0x2800 adds 0x1000.
            bytes_ += std::min(end, regionEnd) - std::max(start, region->BaseAddress);
        }
        address = regionEnd;
    }
}

const WritableMemory::Stretch* WritableMemory::StretchAt(Address address) const {
    const auto after =
        std::upper_bound(stretches_.begin(), stretches_.end(), address,
                         [](Address a, const Stretch& stretch) { return a < stretch.start; });
    // Only the stretch before the first one starting past address can hold it; its end is
    // exclusive.
    if (after == stretches_.begin() || address >= std::prev(after)->end) {
        return nullptr;
    }
    return &*std::prev(after);
}

std::uint32_t WritableMemory::ReadProcessMemory(target::HANDLE process, Address address,
                                                std::span<std::uint8_t> destination) {
    const Stretch* stretch = StretchAt(address);
    if (stretch == nullptr) {
        return 0;
    }
    const std::uint64_t room = stretch->end - address;
    return ForwardingProcessApi::ReadProcessMemory(
        process, address, destination.first(std::min<std::uint64_t>(destination.size(), room)));
}

std::optional<target::RegionInfo> WritableMemory::VirtualQueryEx(target::HANDLE process,
                                                                 Address address) {
    auto region = ForwardingProcessApi::VirtualQueryEx(process, address);
    if (region && target::IsReadable(*region) && StretchAt(address) == nullptr) {
        // Base and size stay as they were, so a caller walking the regions still steps over this
        // one.
        region->Protect = target::PAGE_NOACCESS;
    }
    return region;
}

}  // namespace kova::search
