// The 32-bit address space every address of the program names: where it ends,
// its pages, and a range of it.
#pragma once

#include <cstdint>

namespace kova {

// One past FFFFFFFF: address arithmetic that reaches it has left the space.
inline constexpr std::uint64_t AddressSpaceEnd = 0x1'0000'0000;

// The unit of protection, of the searches' chunks and of the transfers.
inline constexpr std::uint32_t PageSize = 0x1000;

// The page holding address.
constexpr std::uint64_t PageOf(std::uint64_t address) {
    return address & ~std::uint64_t{PageSize - 1};
}

// A range of addresses, both ends included. last may lie below first: the
// searches then cover nothing, while the transfers run on past FFFFFFFF.
struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    bool operator==(const AddressRange&) const = default;
};

}  // namespace kova
