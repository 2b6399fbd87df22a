// The kernel's limits on where a process can map memory: the lowest and the
// highest application address of each view on the running system.
#pragma once

#include <string>

#include "core/address_space.h"

namespace kova::target {

// The lowest address: procRoot's sys/vm/mmap_min_addr rounded up to a page,
// at least one page (64 KiB when it cannot be read). The highest: FFFFDFFF
// in the 32-bit view; in the 64-bit view the last byte this kernel lets a
// process map (HighestMappableAddress).
AddressBounds LinuxAddressBounds(const std::string& procRoot, ViewWidth width);

// The last byte a process can map on the running kernel, within the 64-bit
// view, measured once: 7FFFFFFFEFFF on x86-64 with four-level page tables.
Address HighestMappableAddress();

}  // namespace kova::target
