// The page the watch bench shares with its child (watch_child.cpp): the
// child's loop counts, the pace the bench sets and the child's answer. The
// bench makes it a memfd the child finds on descriptor kWatchChildPage.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova::bench {

inline constexpr int kWatchChildPage = 3;

struct WatchChildPage {
    // Written by the child alone, in their own cache line: its loop's
    // iterations and the writes of the watched value among them.
    alignas(64) std::atomic<std::uint64_t> iterations{0};
    std::atomic<std::uint64_t> writes{0};
    // The watched 4-byte value's address in the child, once it runs.
    std::atomic<std::uint64_t> valueAt{0};

    // Written by the bench: nanoseconds between two writes; 0 holds the
    // writes (the loop goes on counting).
    alignas(64) std::atomic<std::uint64_t> period{0};
    // The child's answer: the period it runs at, stored after its last write
    // at the one before, so that a bench that reads 0 here reads every
    // write made in writes.
    alignas(64) std::atomic<std::uint64_t> runs{~std::uint64_t{0}};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace kova::bench
