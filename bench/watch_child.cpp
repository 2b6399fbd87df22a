// The watch bench's target: one thread in a busy loop that reads the clock,
// counts its iterations and writes a 4-byte value whenever the period the
// bench sets has passed since the last write. Behind by more than a period
// (a slow write under a breakpoint), it does not catch up with a burst:
// the next write is a period after the late one, so the writes the loop
// makes show what the watch let it make. Ends with the bench (a signal at
// its parent's end).
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "bench/watch_child.h"

namespace {

alignas(64) volatile std::uint32_t watched = 0;

std::uint64_t Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

int main() {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) {
        return 1;
    }
    void* mapped = ::mmap(nullptr, sizeof(kova::bench::WatchChildPage), PROT_READ | PROT_WRITE,
                          MAP_SHARED, kova::bench::kWatchChildPage, 0);
    if (mapped == MAP_FAILED) {
        std::perror("watch child: the shared page");
        return 1;
    }
    auto& page = *static_cast<kova::bench::WatchChildPage*>(mapped);
    page.valueAt.store(reinterpret_cast<std::uintptr_t>(&watched), std::memory_order_release);

    constexpr auto relaxed = std::memory_order_relaxed;
    std::uint64_t iterations = 0;
    std::uint64_t writes = 0;
    std::uint64_t period = ~std::uint64_t{0};
    std::uint64_t next = 0;
    std::uint32_t value = 0;
    for (;;) {
        const std::uint64_t now = Now();
        const std::uint64_t wanted = page.period.load(relaxed);
        if (wanted != period) {
            period = wanted;
            next = now;
            page.runs.store(period, std::memory_order_release);
        }
        if (period != 0 && now >= next) {
            watched = ++value;
            page.writes.store(++writes, relaxed);
            next += period;
            if (next <= now) {
                next = now + period;
            }
        }
        page.iterations.store(++iterations, relaxed);
    }
}
