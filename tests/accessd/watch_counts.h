// What a watch's events have counted, read as a watch's owner reads them.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "target/watch_events.h"

namespace kova::test {

// Starts every event counting, where it is not already; whether all
// count.
inline bool EnableAll(const std::vector<target::WatchEvent>& events) {
    for (const target::WatchEvent& event : events) {
        if (::ioctl(event.fd.get(), PERF_EVENT_IOC_ENABLE, 0) != 0) {
            return false;
        }
    }
    return true;
}

// The hits of all the events together: each event's count, which read()
// gives first whatever else its format adds, with those of the threads that
// inherited it. None when one could not be read.
inline std::optional<std::uint64_t> CountOf(const std::vector<target::WatchEvent>& events) {
    std::uint64_t total = 0;
    for (const target::WatchEvent& event : events) {
        std::uint64_t values[8] = {};
        if (::read(event.fd.get(), values, sizeof values) <
            static_cast<ssize_t>(sizeof values[0])) {
            return std::nullopt;
        }
        total += values[0];
    }
    return total;
}

}  // namespace kova::test
