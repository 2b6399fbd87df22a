#include "target/region_list.h"

#include "core/range_text.h"

namespace kova::target {

namespace {

constexpr std::uint64_t kPastLastAddress = 0x1'0000'0000;

}  // namespace

std::vector<std::string> ListRegions(ProcessApi& api, HANDLE process, std::uint32_t minAppAddress,
                                     std::uint32_t maxAppAddress) {
    std::vector<std::string> entries;
    MEMORY_BASIC_INFORMATION info;
    std::uint32_t address = minAppAddress;
    bool described = api.VirtualQueryEx(process, address, info) != 0;
    while (address < maxAppAddress && described) {
        const std::uint64_t end = std::uint64_t{address} + info.RegionSize;
        // Such a description would hold the walk in place or send it round
        // to address 0 again, without end.
        if (info.RegionSize == 0 || end > kPastLastAddress) {
            break;
        }
        // The end is compared in 32 bits: a region reaching exactly 4 GiB
        // counts as ending at 0.
        if (info.State == MEM_COMMIT && (info.Protect & PAGE_NOACCESS) == 0 &&
            static_cast<std::uint32_t>(end) < maxAppAddress) {
            entries.push_back(MakeRangeText(address, static_cast<std::uint32_t>(end - 1)));
        }
        if (end == kPastLastAddress) {
            break;
        }
        address = static_cast<std::uint32_t>(end);
        described = api.VirtualQueryEx(process, address, info) != 0;
    }
    return entries;
}

}  // namespace kova::target
