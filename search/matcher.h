// What a scan looks for in the bytes a read brought: the one part of a scan
// that differs between a search for a byte pattern and one for a number.
// The engine reads, skips, splits between workers and reports progress the
// same way for every matcher.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/address_space.h"

namespace kova::search {

// What Find gives when no position in its window is a hit.
inline constexpr std::size_t kNoHit = static_cast<std::size_t>(-1);

// A matcher tells:
// - width(): how many bytes a hit needs from its position on (a pattern's
//   length, a number's size). A position counts only where all of them
//   could be read, so a hit may run on past the chunk, the read and the
//   range, but not past an unreadable page.
// - kSlack: how many bytes past the end of data Find may load (what it sees
//   there is ignored); the scan keeps them readable.
// - Find(data, address, from, end): the first position in [from, end) that
//   is a hit, its width() bytes within data, or kNoHit. data[0] lies at
//   address, so a matcher can tell which positions are candidates at all
//   (aligned ones, say) and where a stored earlier value belongs. Called
//   from several threads at once.
template <typename M>
concept Matcher = requires(const M& matcher, std::span<const std::uint8_t> data, Address address,
                           std::size_t from, std::size_t end) {
    { matcher.width() } -> std::convertible_to<std::size_t>;
    { M::kSlack } -> std::convertible_to<std::size_t>;
    { matcher.Find(data, address, from, end) } -> std::same_as<std::size_t>;
};

// A span matcher takes every candidate position (a snapshot of the memory
// as it is): instead of hits one by one, the scan hands over each span it
// read whole as one hit at the span's start, whose bytes are the span's own
// and its read-ahead as far as the read delivered them, so every position
// whose width of bytes lies within them is a hit.
template <typename M>
concept SpanMatcher = Matcher<M> && requires {
    requires M::kSpans;
};

}  // namespace kova::search
