// A position-independent program holding a chain of pointers
// (tests/target/chain_layout.h): a global in its image's .data points to
// the first of three heap objects, each of which points to the next; the
// last holds kValue. Once ready it prints one line, "PID HEAD VALUE ZEROED":
// the addresses of the global, of the value and of the last byte of a
// zeroed array in .bss, in hex without a prefix. It runs until its standard
// input ends or SIGTERM.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/target/chain_layout.h"

namespace {

using namespace kova::chain;

unsigned char placeholder;
// Initialised, so it lies in .data, in pages mapped from the file.
unsigned char* chainHead = &placeholder;
unsigned char zeroed[kZeroedSize];

unsigned char* NewLink() {
    auto* link = static_cast<unsigned char*>(std::calloc(1, kLinkSize));
    if (link == nullptr) {
        std::perror("calloc");
        std::exit(1);
    }
    return link;
}

void Point(unsigned char* from, std::size_t at, unsigned char* to) {
    std::memcpy(from + at, &to, sizeof to);
}

}  // namespace

int main() {
    // Any process of the same user may read it, also under Yama's
    // ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("prctl(PR_SET_PTRACER)");
    }

    unsigned char* first = NewLink();
    unsigned char* second = NewLink();
    unsigned char* third = NewLink();
    Point(first, kFirstNextAt, second);
    Point(second, kSecondNextAt, third);
    std::memcpy(third + kValueAt, &kValue, sizeof kValue);
    chainHead = first;

    std::printf(
        "%d %jx %jx %jx\n", static_cast<int>(::getpid()),
        static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&chainHead)),
        static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(third + kValueAt)),
        static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&zeroed[kZeroedSize - 1])));
    std::fflush(stdout);

    char discard[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return 0;
        }
    }
}
