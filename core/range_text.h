// The search range as text: first address, "-", last address, "(", size,
// ")", each in the view's digits: "FFFFFFFF-FFFFFFFF(FFFFFFFF)" in the
// 32-bit view, "FFFFFFFFFFFF-FFFFFFFFFFFF(FFFFFFFFFFFF)" in the 64-bit one.
// How the menu shows the range, how a region of the Jump list reads, and
// the name the save dialog offers.
#pragma once

#include <string>

#include "core/address_space.h"

namespace kova {

// The size is last - first + 1, modulo the end of the space.
std::string MakeRangeText(const AddressSpace& space, AddressRange range);

}  // namespace kova
