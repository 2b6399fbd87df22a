// What kova-scan-child holds (tests/ui/scan_child.cpp): two chains of
// three objects, each object pointing to the next, the last holding a
// value. The wide chain starts at a global of the program's image, its
// pointers 8 bytes, its objects on the heap; the narrow chain starts in a
// data file the program maps below 4 GiB, its pointers 4 bytes, its objects
// mapped below 4 GiB.
#pragma once

#include <cstddef>

namespace kova::scan_child {

inline constexpr std::size_t kLinkSize = 0x80;
// Where the first object keeps the second, the second the third, and the
// third its value.
inline constexpr std::size_t kFirstNextAt = 0x18;
inline constexpr std::size_t kSecondNextAt = 0x40;
inline constexpr std::size_t kValueAt = 0x2C;

// The data file: its size, and where it keeps the narrow chain's first
// object.
inline constexpr std::size_t kFileSize = 0x1000;
inline constexpr std::size_t kNarrowHeadAt = 0x100;

}  // namespace kova::scan_child
