// The search range as text: "FFFFFFFF-FFFFFFFF(FFFFFFFF)", first address,
// last address and size, 27 characters: how the menu shows the range, how a
// region of the Jump list reads, and the name the save dialog offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/address_space.h"

namespace kova {

inline constexpr std::size_t RangeTextLength = 27;

// The size is last - first + 1, modulo 2^32.
std::string MakeRangeText(std::uint32_t first, std::uint32_t last);

}  // namespace kova
