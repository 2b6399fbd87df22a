// watch_writer: a process whose accesses to one 8-byte value a watch's
// breakpoints are to count. Prints "PID ADDRESS" (the value's address in
// hex), then for each line on its input: "w N" writes the value N times,
// "r N" reads it N times, "t N" writes it N times on a thread started for
// that, "k N" has the kernel write it N times (a read from a pipe into it),
// "s N" starts N threads that touch nothing and never end; and prints
// "done" once they are made. Ends when its input does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Volatile: each access is one load or store of the value, none merged or
// left out.
alignas(8) volatile std::uint64_t watched = 0;

void Write(std::uint64_t times) {
    for (std::uint64_t i = 0; i < times; ++i) {
        watched = i;
    }
}

}  // namespace

int main() {
    std::printf("%d %llx\n", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&watched)));
    std::fflush(stdout);
    std::string what;
    std::uint64_t times = 0;
    while (std::cin >> what >> times) {
        if (what == "w") {
            Write(times);
        } else if (what == "r") {
            std::uint64_t sum = 0;
            for (std::uint64_t i = 0; i < times; ++i) {
                sum += watched;
            }
            static_cast<void>(sum);
        } else if (what == "t") {
            std::thread(Write, times).join();
        } else if (what == "k") {
            int pipe[2];
            if (::pipe2(pipe, O_CLOEXEC) != 0) {
                return 1;
            }
            for (std::uint64_t i = 0; i < times; ++i) {
                if (::write(pipe[1], &i, sizeof i) != sizeof i ||
                    ::read(pipe[0], const_cast<std::uint64_t*>(&watched), sizeof i) != sizeof i) {
                    return 1;
                }
            }
            ::close(pipe[0]);
            ::close(pipe[1]);
        } else if (what == "s") {
            for (std::uint64_t i = 0; i < times; ++i) {
                std::thread([] {
                    for (;;) {
                        ::pause();
                    }
                }).detach();
            }
        } else {
            return 2;
        }
        std::printf("done\n");
        std::fflush(stdout);
    }
    return 0;
}
