// Where kova-demo-target keeps its pages and what they hold. Shared by the
// program and by the tests that read it, so both agree byte for byte.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/address_space.h"

namespace kova::demo {

// One page each, mapped in this order; nothing is mapped at kUnmappedPage.
inline constexpr std::uint32_t kReadOnlyPage = 0x10000000;   // r--
inline constexpr std::uint32_t kReadWritePage = 0x10001000;  // rw-
inline constexpr std::uint32_t kNoAccessPage = 0x10002000;   // ---, filled before protecting
inline constexpr std::uint32_t kUnmappedPage = 0x10003000;

// rw- pages at the top of the 32-bit space running on past 4 GiB, so reads
// and writes near FFFFFFFF show whether they stop there; also the first
// mapping after the gap that follows kUnmappedPage.
inline constexpr std::uint32_t kTopMapping = 0xFFFFD000;
inline constexpr std::uint64_t kTopMappingEnd = 0x1'0000'1000;

// Three pages far above 4 GiB, one mapping each, seen only in the 64-bit
// view; nothing is mapped at kHighUnmappedPage. The first eight digits of
// the address are "KOVA" in ASCII.
inline constexpr std::uint64_t kHighPage = 0x4B4F56410000;              // rw-
inline constexpr std::uint64_t kHighReadOnlyPage = kHighPage + 0x1000;  // r--
inline constexpr std::uint64_t kHighNoAccessPage = kHighPage + 0x2000;  // ---, filled before
inline constexpr std::uint64_t kHighUnmappedPage = kHighPage + 0x3000;

inline constexpr std::string_view kReadOnlyMarker = "KOVA DEMO TARGET";
inline constexpr std::string_view kHighMarker = "KOVA ABOVE 4 GIB";
inline constexpr std::string_view kReadWriteMarker = "KOVA WRITABLE PAGE";

// A little-endian 32-bit count in the rw page that goes up once a second, so
// a watched view changes. Nothing else changes.
inline constexpr std::uint32_t kCounterOffset = 0x800;
inline constexpr std::uint32_t kCounterSize = 4;

// A game's gold on the heap, for the pointer scan: a global of the program
// points to a game object, whose field at kPlayerField points to the
// player, whose gold, a little-endian 32-bit count, lies at kGoldOffset:
// `[["kova-demo-target"+global]+18]+40`. The gold starts at kGoldStart and
// drops by kGoldSpent every kGoldSeconds seconds, back to kGoldStart once
// it would run out; the objects stay where the program's start put them.
inline constexpr std::uint32_t kPlayerField = 0x18;
inline constexpr std::uint32_t kGoldOffset = 0x40;
inline constexpr std::uint32_t kGoldStart = 250;
inline constexpr std::uint32_t kGoldSpent = 10;
inline constexpr int kGoldSeconds = 10;

// The bytes of each page by offset; the counter's bytes start at 0.
constexpr std::uint8_t ReadOnlyByte(std::uint32_t offset) {
    return offset < kReadOnlyMarker.size() ? static_cast<std::uint8_t>(kReadOnlyMarker[offset])
                                           : static_cast<std::uint8_t>(offset & 0xFF);
}

constexpr std::uint8_t ReadWriteByte(std::uint32_t offset) {
    if (offset < kReadWriteMarker.size()) {
        return static_cast<std::uint8_t>(kReadWriteMarker[offset]);
    }
    if (offset >= kCounterOffset && offset < kCounterOffset + kCounterSize) {
        return 0;
    }
    return static_cast<std::uint8_t>(0xFF - (offset & 0xFF));
}

constexpr std::uint8_t NoAccessByte(std::uint32_t offset) {
    return static_cast<std::uint8_t>(0xA5 ^ (offset & 0xFF));
}

// Offset counts from kTopMapping.
constexpr std::uint8_t TopByte(std::uint32_t offset) {
    return static_cast<std::uint8_t>((offset * 7 + 3) & 0xFF);
}

// Offset counts from kHighPage, through all three high pages: the marker,
// then bytes that differ from those of the low pages at the same offsets.
constexpr std::uint8_t HighByte(std::uint32_t offset) {
    return offset < kHighMarker.size() ? static_cast<std::uint8_t>(kHighMarker[offset])
                                       : static_cast<std::uint8_t>((offset * 5 + 1) & 0xFF);
}

}  // namespace kova::demo
