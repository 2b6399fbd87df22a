// A program whose numbers a test finds and follows, built without PIE so
// that its image lies below 4 GiB:
//   score    a 32-bit signed integer in the image's .data, below 4 GiB
//   health   a double in an anonymous mapping, above 4 GiB
//   ticks    a 32-bit unsigned integer in the same mapping, 64 bytes on
// Once ready it prints "PID SCORE HEALTH TICKS" (the addresses in hex
// without a prefix), then takes one command a line on its standard input:
//   score N    sets score to N
//   health X   sets health to X
//   tick       adds 1 to ticks
//   untick     takes 1 from ticks
// and ends when its input does or on SIGTERM.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Initialised, hence in .data; volatile, so each command lands in memory.
volatile std::int32_t score = 1592594996;

void Run(const std::string& command, volatile double* health, volatile std::uint32_t* ticks) {
    if (command.rfind("score ", 0) == 0) {
        score = static_cast<std::int32_t>(std::strtol(command.c_str() + 6, nullptr, 10));
    } else if (command.rfind("health ", 0) == 0) {
        *health = std::strtod(command.c_str() + 7, nullptr);
    } else if (command == "tick") {
        *ticks = *ticks + 1;
    } else if (command == "untick") {
        *ticks = *ticks - 1;
    }
}

}  // namespace

int main() {
    // Any process of the same user may read it, also under Yama's
    // ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("prctl(PR_SET_PTRACER)");
    }
    void* mapped =
        ::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* health = static_cast<volatile double*>(mapped);
    auto* ticks = reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(mapped) + 64);
    *health = 97.5;
    *ticks = 3;

    std::printf("%d %jx %jx %jx\n", static_cast<int>(::getpid()),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&score)),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(health)),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(ticks)));
    std::fflush(stdout);

    std::string line;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return 0;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                Run(line, health, ticks);
                line.clear();
            } else {
                line += buffer[i];
            }
        }
    }
}
