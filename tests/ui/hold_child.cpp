// A program whose value changes by itself, for holds on a real process: a
// 32-bit signed integer alone on a page of its own, which every 10 ms the
// program lowers by 1, raises by 1 or leaves, and a page of counters in
// which it records what it sees, for a test to read through /proc/PID/mem.
//
// Each step first looks at the value: when it is not what the program last
// stored there, someone else wrote it (a write it counts, with the value
// written). The step then changes the value with a compare-and-swap, so a
// write that lands meanwhile is never lost, only seen on the next step. The
// time from the first change after a write to the next write seen is a
// wait: how long the value stayed away from what was written.
//
// Once ready it prints "PID VALUE COUNTERS" (the addresses in hex without a
// prefix), then takes one command a line on its standard input:
//   lower, raise, stay   what each step does from now on (stay at start)
//   set N                stores N
//   reset                sets every counter back
//   protect              stays, then makes the value's page read-only and
//                        sets the counter protectedPage
// Each command taken adds 1 to the counter commands, after it took effect.
// and ends when its input does or on SIGTERM.
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "tests/ui/hold_child_counters.h"

namespace {

using kova::testing::HoldCounters;

constexpr std::int64_t kStepNs = 10'000'000;
constexpr std::int64_t kLateNs = 200'000'000;

enum class Mode { Stay, Lower, Raise };

std::int64_t Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

struct Program {
    void* valuePage = nullptr;
    std::atomic<std::int32_t>* value = nullptr;
    HoldCounters* counters = nullptr;
    Mode mode = Mode::Stay;
    std::int32_t stored = 0;         // what this program last stored
    std::int64_t changedSince = -1;  // first change after the last write seen; -1: none

    void Reset() {
        counters->steps = 0;
        counters->writes = 0;
        counters->waits = 0;
        counters->longestWaitNs = 0;
        counters->lateWaits = 0;
        counters->lowestWritten = INT64_MAX;
        counters->highestWritten = INT64_MIN;
        counters->lowest = stored;
        counters->highest = stored;
        changedSince = -1;
    }

    static void Lower(std::atomic<std::int64_t>& counter, std::int64_t value) {
        counter = std::min(counter.load(), value);
    }
    static void Raise(std::atomic<std::int64_t>& counter, std::int64_t value) {
        counter = std::max(counter.load(), value);
    }

    void Step() {
        const std::int64_t now = Now();
        std::int32_t seen = value->load();
        ++counters->polls;
        if (seen != stored) {
            ++counters->writes;
            Lower(counters->lowestWritten, seen);
            Raise(counters->highestWritten, seen);
            if (changedSince >= 0) {
                const std::int64_t wait = now - changedSince;
                ++counters->waits;
                Raise(counters->longestWaitNs, wait);
                counters->lateWaits += wait > kLateNs ? 1 : 0;
                changedSince = -1;
            }
            stored = seen;
        }
        if (mode != Mode::Stay) {
            const std::int32_t next = mode == Mode::Lower ? seen - 1 : seen + 1;
            if (value->compare_exchange_strong(seen, next)) {
                stored = next;
                ++counters->steps;
                if (changedSince < 0) {
                    changedSince = now;
                }
            }
        }
        Lower(counters->lowest, stored);
        Raise(counters->highest, stored);
    }

    void Run(const std::string& command) {
        if (command == "lower") {
            mode = Mode::Lower;
        } else if (command == "raise") {
            mode = Mode::Raise;
        } else if (command == "stay") {
            mode = Mode::Stay;
        } else if (command.rfind("set ", 0) == 0) {
            stored = static_cast<std::int32_t>(std::strtol(command.c_str() + 4, nullptr, 10));
            value->store(stored);
        } else if (command == "reset") {
            Reset();
        } else if (command == "protect") {
            mode = Mode::Stay;
            if (::mprotect(valuePage, 0x1000, PROT_READ) == 0) {
                counters->protectedPage = 1;
            } else {
                std::perror("mprotect");
            }
        }
        ++counters->commands;
    }
};

}  // namespace

int main() {
    // Any process of the same user may write it, also under Yama's
    // ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("prctl(PR_SET_PTRACER)");
    }
    void* pages =
        ::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    Program program;
    program.valuePage = pages;
    program.value = new (pages) std::atomic<std::int32_t>(0);
    program.counters = new (static_cast<char*>(pages) + 0x1000) HoldCounters{};
    program.Reset();

    std::printf("%d %jx %jx\n", static_cast<int>(::getpid()),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(program.value)),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(program.counters)));
    std::fflush(stdout);

    std::string line;
    std::int64_t next = Now() + kStepNs;
    for (;;) {
        const std::int64_t left = next - Now();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready =
            left > 0 ? ::poll(&input, 1, static_cast<int>((left + 999'999) / 1'000'000)) : 0;
        if (ready > 0) {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                return 0;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    program.Run(line);
                    line.clear();
                } else {
                    line += buffer[i];
                }
            }
        }
        if (Now() >= next) {
            program.Step();
            next += kStepNs;
            if (next < Now()) {
                next = Now() + kStepNs;  // late: no burst of steps to catch up
            }
        }
    }
}
