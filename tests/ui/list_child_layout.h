// What kova-list-child holds (tests/ui/list_child.cpp): two chains of three
// objects, each pointing to the next from a place of its own, with a value
// in the last. The high chain starts at a global of the program's image and
// its objects are on the heap; the low chain starts in the data file the
// program maps below 4 GiB and its objects are mapped there too.
#pragma once

#include <cstddef>

namespace kova::list_child {

inline constexpr std::size_t kLinkSize = 0x80;
// Where the first object keeps the second, the second the third, and the
// third its value.
inline constexpr std::size_t kFirstNextAt = 0x18;
inline constexpr std::size_t kSecondNextAt = 0x40;
inline constexpr std::size_t kValueAt = 0x2C;

// The data file: its size, where it keeps the low chain's first object and
// where its own number lies, in the second page.
inline constexpr std::size_t kFileSize = 0x2000;
inline constexpr std::size_t kLowHeadAt = 0x100;
inline constexpr std::size_t kStockAt = 0x1040;

}  // namespace kova::list_child
