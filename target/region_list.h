// The committed, accessible regions of a target, for the Jump list.
#pragma once

#include <cstdint>
#include <vector>

#include "core/address_space.h"
#include "target/process_api.h"

namespace kova::target {

// Walks the regions of an opened process from minAppAddress while the
// running address is below maxAppAddress, advancing by each region's size,
// and gives the first and last address of each region that is MEM_COMMIT,
// lacks PAGE_NOACCESS and ends below maxAppAddress (start + size, compared in
// 32 bits). The walk ends at the first failed description, and also at one
// that would not move it forward inside the 32-bit space (a size of 0, an
// end past 4 GiB), which is not listed.
std::vector<AddressRange> ListRegions(ProcessApi& api, HANDLE process, std::uint32_t minAppAddress,
                                      std::uint32_t maxAppAddress);

}  // namespace kova::target
