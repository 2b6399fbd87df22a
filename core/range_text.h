// The search range as text: "FFFFFFFF-FFFFFFFF(FFFFFFFF)", first address,
// last address and size, 27 characters. The text is the range's only home.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

inline constexpr std::size_t RangeTextLength = 27;

struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// The size is last - first + 1, modulo 2^32.
std::string MakeRangeText(std::uint32_t first, std::uint32_t last);

// Reads the two addresses back with the strict conversion; nullopt when the
// text is not of the form MakeRangeText writes.
std::optional<AddressRange> ReadRangeText(std::string_view text);

}  // namespace kova
