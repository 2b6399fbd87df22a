// A position-independent program holding two chains of pointers for the
// pointer scan: 8-byte pointers from a global of its image through three
// heap objects to a value, and 4-byte pointers from a data file it maps
// below 4 GiB through three objects it maps there too. Once ready it prints
// one line, "PID GLOBAL VALUE FILE FILEPATH NARROWVALUE": the addresses of
// the global, of the value, of the file's mapping, the file's path and the
// address of the second value, in hex without a prefix. It runs until its
// standard input ends or SIGTERM.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/search/pointer_child_layout.h"

namespace {

using namespace kova::pointer_child;

unsigned char placeholder;
// Initialised, so it lies in .data, in pages mapped from the file.
unsigned char* chainHead = &placeholder;

unsigned char* NewObject() {
    auto* object = static_cast<unsigned char*>(std::calloc(1, kObjectSize));
    if (object == nullptr) {
        std::perror("calloc");
        std::exit(1);
    }
    return object;
}

template <typename Pointer>
void Point(unsigned char* from, std::size_t at, Pointer to) {
    std::memcpy(from + at, &to, sizeof to);
}

unsigned char* MapLow(Address address, std::size_t size, int fd) {
    void* at =
        ::mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
               (fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED) | MAP_FIXED_NOREPLACE, fd, 0);
    if (at == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    return static_cast<unsigned char*>(at);
}

std::uint32_t Low(const unsigned char* at) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at));
}

}  // namespace

int main() {
    // Any process of the same user may read it, also under Yama's
    // ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("prctl(PR_SET_PTRACER)");
    }

    unsigned char* first = NewObject();
    unsigned char* second = NewObject();
    unsigned char* third = NewObject();
    Point(first, kFirstNextAt, second);
    Point(second, kSecondNextAt, third);
    std::memcpy(third + kValueAt, &kValue, sizeof kValue);
    chainHead = first;

    // The data file, a module of its own below 4 GiB; its name stays in
    // the maps once removed.
    char path[] = "/tmp/kova-pointer-data-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::ftruncate(fd, kFileSize) != 0) {
        std::perror("data file");
        return 1;
    }
    unsigned char* file = MapLow(kFileAt, kFileSize, fd);
    ::close(fd);
    ::unlink(path);
    unsigned char* objects = MapLow(kObjectsAt, 0x3000, -1);
    unsigned char* a = objects;
    unsigned char* b = objects + 0x1000 + 0x200;
    unsigned char* c = objects + 0x2000 + 0x480;
    Point(file, kNarrowHeadAt, Low(a));
    Point(a, kNarrowFirstNextAt, Low(b));
    Point(b, kNarrowSecondNextAt, Low(c));
    std::memcpy(c + kNarrowValueAt, &kValue, sizeof kValue);

    std::printf("%d %jx %jx %jx %s %jx\n", static_cast<int>(::getpid()),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&chainHead)),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(third + kValueAt)),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(file)), path,
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(c + kNarrowValueAt)));
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
