// What kova-leaderless-target holds beside the demo target's pages
// (tools/demo_layout.h): an area large enough that reads of it go by
// process id.
#pragma once

#include <cstdint>

namespace kova::leaderless {

// rw-, one mapping, below the demo target's first page and apart from it.
inline constexpr std::uint64_t kBulkArea = 0x0F000000;
inline constexpr std::uint64_t kBulkSize = 0x20000;  // 32 pages

constexpr std::uint8_t BulkByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 13 + offset / 0x1000) & 0xFF);
}

}  // namespace kova::leaderless
