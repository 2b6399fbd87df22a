// Where kova-fault-child puts its pages, shared with the tests that look at
// them.
#pragma once

#include <cstdint>

namespace kova::faults {

inline constexpr std::uint64_t kPage = 0x1000;

// "mappings": page i at kManyBase + i * kPage, rw- for even i, r-- for odd.
inline constexpr std::uint64_t kManyBase = 0x20000000;
inline constexpr long kMaxManyPages = 60000;

// "churn": one page that stays, counting rounds, and the pages that change.
inline constexpr std::uint64_t kStablePage = 0x30000000;
// A page apart, so that no churned mapping can merge with the stable one.
inline constexpr std::uint64_t kChurnBase = 0x30002000;
inline constexpr std::uint64_t kChurnPages = 4096;

// "flip": one page whose protection SIGUSR1 turns between rw- and r--.
inline constexpr std::uint64_t kFlipPage = 0x31000000;

}  // namespace kova::faults
