// kova-fault-child: target processes for the fault tests.
//
//   kova-fault-child mappings COUNT
//       COUNT pages from kManyBase, alternately rw- and r-- so that each is
//       a mapping of its own; each page starts with its index (32 bits).
//   kova-fault-child churn
//       a stable rw- page at kStablePage whose first 64 bits count the
//       rounds, and kChurnPages pages above it that are mapped, unmapped
//       and reprotected at random, round after round, without pause.
//   kova-fault-child flip
//       one page at kFlipPage, rw- at first, whose protection turns from
//       rw- to r-- and back on each SIGUSR1.
//   kova-fault-child zombie NAME
//       forks a child that names itself NAME (hex bytes, prctl
//       PR_SET_NAME) and exits; it is left unreaped, a zombie.
//
// Once ready it prints one line, its pid (and for zombie, a blank and the
// zombie's pid), and runs until its standard input ends or SIGTERM.
// Uninstrumented in every build: it maps pages at fixed low addresses,
// which the sanitizer runtimes may claim for themselves.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/faults/fault_child_layout.h"

namespace {

using namespace kova::faults;

volatile sig_atomic_t stopRequested = 0;
void* volatile flipPage = nullptr;
volatile sig_atomic_t flipWritable = 1;

void OnTerm(int) {
    stopRequested = 1;
}

void OnFlip(int) {
    flipWritable = flipWritable == 0 ? 1 : 0;
    ::mprotect(flipPage, kPage, flipWritable != 0 ? PROT_READ | PROT_WRITE : PROT_READ);
}

// Whether standard input has ended, waiting at most timeoutMs.
bool InputEnded(int timeoutMs) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, timeoutMs);
    if (ready <= 0) {
        return false;
    }
    char discard[256];
    const ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

void* MapAt(std::uint64_t address, std::uint64_t size, int protection) {
    void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
    void* mapped =
        ::mmap(wanted, size, protection, MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED || mapped != wanted) {
        std::fprintf(stderr, "kova-fault-child: cannot map %#llx: %s\n",
                     static_cast<unsigned long long>(address),
                     mapped == MAP_FAILED ? std::strerror(errno) : "placed elsewhere");
        return nullptr;
    }
    return mapped;
}

void Ready(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int WaitForEnd() {
    while (stopRequested == 0 && !InputEnded(1000)) {
    }
    return 0;
}

int Mappings(long count) {
    if (count <= 0 || count > kMaxManyPages) {
        std::fprintf(stderr, "kova-fault-child: bad page count\n");
        return 2;
    }
    const std::uint64_t size = std::uint64_t(count) * kPage;
    auto* pages = static_cast<std::uint8_t*>(MapAt(kManyBase, size, PROT_READ | PROT_WRITE));
    if (pages == nullptr) {
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        std::memcpy(pages + std::uint64_t(index) * kPage, &index, sizeof index);
    }
    for (long i = 1; i < count; i += 2) {
        if (::mprotect(pages + std::uint64_t(i) * kPage, kPage, PROT_READ) != 0) {
            std::perror("kova-fault-child: mprotect");
            return 1;
        }
    }
    Ready(std::to_string(::getpid()));
    return WaitForEnd();
}

int Churn() {
    auto* stable =
        static_cast<volatile std::uint64_t*>(MapAt(kStablePage, kPage, PROT_READ | PROT_WRITE));
    if (stable == nullptr) {
        return 1;
    }
    Ready(std::to_string(::getpid()));
    constexpr int kProtections[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE,
                                    PROT_READ | PROT_EXEC};
    std::uint64_t state = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u + 1;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (std::uint64_t round = 1; stopRequested == 0; ++round) {
        for (int step = 0; step < 64; ++step) {
            const std::uint64_t first = next() % kChurnPages;
            const std::uint64_t count = 1 + next() % 8;
            const std::uint64_t pages = std::min(count, kChurnPages - first);
            void* at =
                reinterpret_cast<void*>(static_cast<std::uintptr_t>(kChurnBase + first * kPage));
            const int protection = kProtections[next() % 4];
            switch (next() % 3) {
                case 0:
                    ::mmap(at, pages * kPage, protection, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
                    break;
                case 1:
                    ::munmap(at, pages * kPage);
                    break;
                default:
                    ::mprotect(at, pages * kPage, protection);
                    break;
            }
        }
        *stable = round;
        if (InputEnded(0)) {
            break;
        }
    }
    return 0;
}

int Flip() {
    flipPage = MapAt(kFlipPage, kPage, PROT_READ | PROT_WRITE);
    if (flipPage == nullptr) {
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnFlip;
    ::sigaction(SIGUSR1, &action, nullptr);
    Ready(std::to_string(::getpid()));
    return WaitForEnd();
}

bool DecodeHex(std::string_view hex, std::string& bytes) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair(hex.substr(i, 2));
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') {
            return false;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

int Zombie(std::string_view hexName) {
    std::string name;
    if (!DecodeHex(hexName, name)) {
        std::fprintf(stderr, "kova-fault-child: the name must be hex bytes\n");
        return 2;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        ::_exit(0);
    }
    if (child < 0) {
        std::perror("kova-fault-child: fork");
        return 1;
    }
    // Waited for without reaping, so that its name is set when the line goes out.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    Ready(std::to_string(::getpid()) + " " + std::to_string(child));
    const int result = WaitForEnd();
    ::waitpid(child, nullptr, 0);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = OnTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "mappings" && argc == 3) {
        return Mappings(std::strtol(argv[2], nullptr, 10));
    }
    if (mode == "churn" && argc == 2) {
        return Churn();
    }
    if (mode == "flip" && argc == 2) {
        return Flip();
    }
    if (mode == "zombie" && argc == 3) {
        return Zombie(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: kova-fault-child mappings COUNT | churn | flip | zombie HEXNAME\n");
    return 2;
}
