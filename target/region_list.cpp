#include "target/region_list.h"

namespace kova::target {

std::vector<AddressRange> ListRegions(ProcessApi& api, HANDLE process, std::uint32_t minAppAddress,
                                      std::uint32_t maxAppAddress) {
    std::vector<AddressRange> regions;
    std::uint32_t address = minAppAddress;
    std::optional<RegionInfo> info = api.VirtualQueryEx(process, address);
    while (address < maxAppAddress && info) {
        const std::uint64_t end = std::uint64_t{address} + info->RegionSize;
        // Such a description would hold the walk in place or send it round
        // to address 0 again, without end.
        if (info->RegionSize == 0 || end > AddressSpaceEnd) {
            break;
        }
        // The end is compared in 32 bits: a region reaching exactly 4 GiB
        // counts as ending at 0.
        if (info->State == MEM_COMMIT && (info->Protect & PAGE_NOACCESS) == 0 &&
            static_cast<std::uint32_t>(end) < maxAppAddress) {
            regions.push_back({address, static_cast<std::uint32_t>(end - 1)});
        }
        if (end == AddressSpaceEnd) {
            break;
        }
        address = static_cast<std::uint32_t>(end);
        info = api.VirtualQueryEx(process, address);
    }
    return regions;
}

}  // namespace kova::target
