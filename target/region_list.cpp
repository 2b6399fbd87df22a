#include "target/region_list.h"

#include "target/region_access.h"

namespace kova::target {

void WalkRegions(ProcessApi& api, HANDLE process, const AddressSpace& space,
                 const std::function<void(Address start, Address end, RegionInfo& info)>& visit) {
    Address address = space.Lowest();
    std::optional<RegionInfo> info = api.VirtualQueryEx(process, address);
    while (address < space.Highest() && info) {
        const Address end = address + info->RegionSize;
        // Such a description would hold the walk in place or send it round
        // to address 0 again, without end.
        if (info->RegionSize == 0 || end > space.End()) {
            break;
        }
        visit(address, end, *info);
        if (end == space.End()) {
            break;
        }
        address = end;
        info = api.VirtualQueryEx(process, address);
    }
}

std::vector<Region> ListRegions(ProcessApi& api, HANDLE process, const AddressSpace& space) {
    std::vector<Region> regions;
    WalkRegions(api, process, space, [&](Address start, Address end, RegionInfo& info) {
        // The end is compared modulo the space: a region reaching exactly
        // its end counts as ending at 0.
        if (IsListed(info) && space.Wrap(end) < space.Highest()) {
            regions.push_back({{start, end - 1}, std::move(info.Name)});
        }
    });
    return regions;
}

std::optional<Address> FirstMappedAddress(ProcessApi& api, HANDLE process,
                                          const AddressSpace& space, Address from) {
    const std::optional<RegionInfo> first = api.VirtualQueryEx(process, from);
    if (!first) {
        return std::nullopt;
    }
    if (first->State != MEM_FREE) {
        return from;
    }
    // A gap is described up to the next mapping, or to the end of the
    // space's application addresses when none follows.
    const Address next = first->BaseAddress + first->RegionSize;
    return next <= space.Highest() ? std::optional<Address>(next) : std::nullopt;
}

}  // namespace kova::target
