// What kova-chain-child holds: three heap objects, each pointing to the
// next from a place of its own, the first from a global of the program's
// image, and a value in the last.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::chain {

inline constexpr std::size_t kLinkSize = 0x80;
// Where the first object keeps the second, the second the third, and the
// third its value.
inline constexpr std::size_t kFirstNextAt = 0x18;
inline constexpr std::size_t kSecondNextAt = 0x40;
inline constexpr std::size_t kValueAt = 0x2C;
inline constexpr std::uint32_t kValue = 0x4B4F5641;

// A zeroed array of the image, larger than the page its data shares with
// the file, so its end lies in the anonymous mapping after the image.
inline constexpr std::size_t kZeroedSize = 0x40000;

}  // namespace kova::chain
