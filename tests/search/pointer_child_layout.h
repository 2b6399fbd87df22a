// What kova-pointer-child holds: where each object keeps the next, and the
// value at the end of both chains.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::pointer_child {

using Address = std::uint64_t;

inline constexpr std::size_t kObjectSize = 0x80;
inline constexpr std::size_t kFirstNextAt = 0x18;
inline constexpr std::size_t kSecondNextAt = 0x40;
inline constexpr std::size_t kValueAt = 0x2C;
inline constexpr std::uint32_t kValue = 0x4B4F5641;

// The data file and the objects below 4 GiB.
inline constexpr Address kFileAt = 0x30000000;
inline constexpr std::size_t kFileSize = 0x2000;
inline constexpr Address kObjectsAt = 0x31000000;
inline constexpr std::size_t kNarrowHeadAt = 0x10;
inline constexpr std::size_t kNarrowFirstNextAt = 0x8;
inline constexpr std::size_t kNarrowSecondNextAt = 0x10;
inline constexpr std::size_t kNarrowValueAt = 0x24;

}  // namespace kova::pointer_child
