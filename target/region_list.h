// The committed, accessible regions of a target, for the Jump list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/address_space.h"
#include "target/process_api.h"

namespace kova::target {

// A region of the Jump list: its first and last address, and the name the
// system gives it (empty for anonymous memory).
struct Region {
    AddressRange range;
    std::string name;

    bool operator==(const Region&) const = default;
};

// Walks the regions of a process opened in space from its lowest
// application address while the running address is below its highest,
// advancing by each region's size, and gives each region that is
// MEM_COMMIT, lacks PAGE_NOACCESS and ends below the highest address (start
// + size compared modulo the end of the space, so a region reaching the end
// counts as ending at 0). The walk ends at the first failed description,
// and also at one that would not move it forward inside the space (a size
// of 0, an end past the space), which is not listed.
std::vector<Region> ListRegions(ProcessApi& api, HANDLE process, const AddressSpace& space);

// The walk itself: visit is told each region described from the space's
// lowest application address, with the address it starts at and the one
// after its end, while the walk goes on as ListRegions's does.
void WalkRegions(ProcessApi& api, HANDLE process, const AddressSpace& space,
                 const std::function<void(Address start, Address end, RegionInfo& info)>& visit);

// The lowest address at or above from at which a process opened in space
// has anything mapped (committed or reserved, accessible or not), up to the
// space's highest application address; none when it maps nothing there or
// the region cannot be described.
std::optional<Address> FirstMappedAddress(ProcessApi& api, HANDLE process,
                                          const AddressSpace& space, Address from);

}  // namespace kova::target
