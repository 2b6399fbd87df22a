// A plain 64-bit program, built twice:
//   kova-pie-child    position-independent, as most programs on a 64-bit
//                     Linux system are: it maps nothing below 4 GiB, its
//                     image, heap, libraries and stack all lie above;
//   kova-nopie-child  not position-independent, as Debian's python3 is: its
//                     image lies below 4 GiB, its libraries, its stack and
//                     the anonymous mapping below above.
//
// It holds, once ready:
//   in its image's .data   kImageMarker, 16-byte aligned, then bytes 00, 01,
//                          02 ... up to 64 bytes in all
//   in an anonymous mapping of kAreaSize bytes placed by the kernel:
//     0x0000..0x2FFF       "KV64" over and over, 3072 times
//     0x7FFC, 0xBFFE       kStraddle (8 bytes), each across a page boundary
//     everywhere else      (offset * 13 + 7) & 0xFF, which holds neither
// Then it prints one line, "PID IMAGE AREA" (the two addresses in hex
// without a prefix), and runs until its standard input ends or SIGTERM.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kAreaSize = 0x10000;
constexpr std::size_t kRepeatedEnd = 0x3000;
constexpr std::size_t kStraddleAt[] = {0x7FFC, 0xBFFE};
constexpr unsigned char kStraddle[] = {0xC0, 0xFF, 0xEE, 0x57, 0x12, 0xA9, 0x00, 0x64};

// Initialised, hence in .data rather than .bss.
alignas(16) unsigned char imageBytes[64] = {'K', 'O', 'V', 'A', ' ', 'P', 'I', 'E',
                                            ' ', 'I', 'M', 'A', 'G', 'E', '6', '4'};

}  // namespace

int main() {
    // Any process of the same user may read it, also under Yama's
    // ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("prctl(PR_SET_PTRACER)");
    }

    for (std::size_t i = 16; i < sizeof imageBytes; ++i) {
        imageBytes[i] = static_cast<unsigned char>(i - 16);
    }

    void* mapped =
        ::mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* area = static_cast<unsigned char*>(mapped);
    for (std::size_t offset = 0; offset < kAreaSize; ++offset) {
        area[offset] = offset < kRepeatedEnd ? static_cast<unsigned char>("KV64"[offset % 4])
                                             : static_cast<unsigned char>(offset * 13 + 7);
    }
    for (const std::size_t at : kStraddleAt) {
        std::memcpy(area + at, kStraddle, sizeof kStraddle);
    }

    std::printf("%d %jx %jx\n", static_cast<int>(::getpid()),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(imageBytes)),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(area)));
    std::fflush(stdout);

    char discard[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return 0;
        }
    }
}
