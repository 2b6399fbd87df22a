// kova-demo-target: a process with known memory to point KOVA at.
//
// It maps, with MAP_FIXED_NOREPLACE, in this order (see tools/demo_layout.h):
//   0x10000000  one page r--  "KOVA DEMO TARGET", then bytes 00..FF repeating
//   0x10001000  one page rw-  "KOVA WRITABLE PAGE", then FF..00 repeating, and
//                             at offset 0x800 a 32-bit counter rising once a second
//   0x10002000  one page ---  filled (A5 ^ offset) before losing all access
//   0x10003000  nothing
//   0xFFFFD000  four pages rw- running on past 4 GiB, byte = offset * 7 + 3
//   0x4B4F56410000  one page rw- "KOVA ABOVE 4 GIB", then byte = offset * 5 + 1,
//                   continued over one page r-- and one page --- after it
// and keeps a game's gold on its heap, reached from a global through two
// pointers, which it spends as time goes by.
// Then it prints its pid as one decimal line on stdout: once that line is
// out, the pages are ready. It allows any process to trace it and runs until
// SIGTERM or SIGINT (exit 0), or with --exit-on-stdin-eof also until its
// standard input ends, so a test that dies does not leave it behind.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "tools/demo_layout.h"

namespace {

using namespace kova::demo;
using kova::kPageSize;

std::uint8_t* MapFixed(std::uint64_t address, std::uint64_t size) {
    void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
    void* mapped = ::mmap(wanted, size, PROT_READ | PROT_WRITE,
                          MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Kernels before 4.17 ignore the flag and may place the pages elsewhere.
    if (mapped == MAP_FAILED || mapped != wanted) {
        std::fprintf(stderr, "kova-demo-target: cannot map %#llx: %s\n",
                     static_cast<unsigned long long>(address),
                     mapped == MAP_FAILED ? std::strerror(errno) : "placed elsewhere");
        return nullptr;
    }
    return static_cast<std::uint8_t*>(mapped);
}

bool Protect(std::uint8_t* page, std::uint64_t size, int protection) {
    if (::mprotect(page, size, protection) != 0) {
        std::perror("kova-demo-target: mprotect");
        return false;
    }
    return true;
}

template <typename ByteOf>
void Fill(std::uint8_t* page, std::uint64_t size, ByteOf byteOf) {
    for (std::uint32_t offset = 0; offset < size; ++offset) {
        page[offset] = byteOf(offset);
    }
}

// The game whose gold a user looks for: objects on the heap, reached from
// the global below as a game reaches its state. Volatile: the only reader
// is another process.
struct Player {
    std::uint8_t before[kGoldOffset];
    volatile std::uint32_t gold;
};
struct Game {
    std::uint8_t before[kPlayerField];
    Player* volatile player;
};
static_assert(offsetof(Game, player) == kPlayerField && offsetof(Player, gold) == kGoldOffset);

Game* volatile game = nullptr;

void SpendGold(int second) {
    if (second % kGoldSeconds != 0) {
        return;
    }
    Player& player = *game->player;
    player.gold = player.gold >= 2 * kGoldSpent ? player.gold - kGoldSpent : kGoldStart;
}

long MillisecondsUntil(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms =
        (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms;
}

}  // namespace

int main(int argc, char** argv) {
    bool exitOnStdinEof = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--exit-on-stdin-eof") {
            exitOnStdinEof = true;
        } else {
            std::fprintf(stderr, "usage: kova-demo-target [--exit-on-stdin-eof]\n");
            return 2;
        }
    }

    // Blocked before anything else, so a signal arriving early is not lost
    // but waits for the loop below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("kova-demo-target: signalfd");
        return 1;
    }

    // Any process of the same user may read it, also under Yama's
    // ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("kova-demo-target: prctl(PR_SET_PTRACER)");
    }

    std::uint8_t* readOnly = MapFixed(kReadOnlyPage, kPageSize);
    std::uint8_t* readWrite = readOnly ? MapFixed(kReadWritePage, kPageSize) : nullptr;
    std::uint8_t* noAccess = readWrite ? MapFixed(kNoAccessPage, kPageSize) : nullptr;
    const std::uint64_t topSize = kTopMappingEnd - kTopMapping;
    std::uint8_t* top = noAccess ? MapFixed(kTopMapping, topSize) : nullptr;
    const std::uint64_t highSize = kHighUnmappedPage - kHighPage;
    std::uint8_t* high = top ? MapFixed(kHighPage, highSize) : nullptr;
    if (high == nullptr) {
        return 1;
    }
    Fill(readOnly, kPageSize, ReadOnlyByte);
    Fill(readWrite, kPageSize, ReadWriteByte);
    Fill(noAccess, kPageSize, NoAccessByte);
    Fill(top, topSize, TopByte);
    Fill(high, highSize, HighByte);
    if (!Protect(readOnly, kPageSize, PROT_READ) || !Protect(noAccess, kPageSize, PROT_NONE) ||
        !Protect(high + (kHighReadOnlyPage - kHighPage), kPageSize, PROT_READ) ||
        !Protect(high + (kHighNoAccessPage - kHighPage), kPageSize, PROT_NONE)) {
        return 1;
    }

    game = new Game{};
    game->player = new Player{};
    game->player->gold = kGoldStart;

    std::printf("%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);

    // Volatile: the only reader is another process.
    volatile std::uint32_t* counter = reinterpret_cast<std::uint32_t*>(readWrite + kCounterOffset);
    timespec tick{};
    ::clock_gettime(CLOCK_MONOTONIC, &tick);
    for (int second = 1;; ++second) {
        tick.tv_sec += 1;
        for (;;) {
            pollfd watched[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            const nfds_t count = exitOnStdinEof ? 2 : 1;
            const int ready = ::poll(watched, count, static_cast<int>(MillisecondsUntil(tick)));
            if (ready < 0 && errno != EINTR) {
                std::perror("kova-demo-target: poll");
                return 1;
            }
            if (ready < 0) {
                continue;
            }
            if (ready == 0) {
                if (MillisecondsUntil(tick) == 0) {
                    break;
                }
                continue;
            }
            if (watched[0].revents != 0) {
                return 0;
            }
            if (watched[1].revents != 0) {
                char discard[256];
                const ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    return 0;
                }
            }
        }
        *counter = *counter + 1;
        SpendGold(second);
    }
}
