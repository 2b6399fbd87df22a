#include "bench/live_child.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kova::bench {

namespace {

// The child's side: set up, answer 'y' (ready) or 'n', then read its input
// until it ends.
[[noreturn]] void RunChild(const std::function<bool()>& setUp, int ready, int input) {
    if (!setUp()) {
        const char refused = 'n';
        ::_exit(::write(ready, &refused, 1) == 1 ? 1 : 2);
    }
    const char answer = 'y';
    if (::write(ready, &answer, 1) != 1) {
        ::_exit(1);
    }
    char sink[64];
    while (::read(input, sink, sizeof sink) > 0) {
    }
    ::_exit(0);
}

}  // namespace

LiveChild::LiveChild(const std::function<bool()>& setUp) {
    int ready[2];
    int input[2];
    // Close-on-exec: the tools a bench runs beside the child (dd, GDB,
    // scanmem) must not hold the child's input open.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(input, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(input[1]);
        RunChild(setUp, ready[1], input[0]);
    }
    ::close(ready[1]);
    ::close(input[0]);
    input_ = input[1];
    char answer = 0;
    if (child > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y') {
        pid_ = child;
    } else if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
}

LiveChild::~LiveChild() {
    if (input_ >= 0) {
        ::close(input_);
    }
    if (pid_ > 0) {
        ::waitpid(pid_, nullptr, 0);
    }
}

std::uint8_t* MapAt(std::uintptr_t address, std::size_t size) {
    void* wanted = reinterpret_cast<void*>(address);
    void* mapped = ::mmap(wanted, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return mapped == wanted ? static_cast<std::uint8_t*>(mapped) : nullptr;
}

bool MapManyMappings(std::uintptr_t address, long count) {
    constexpr std::size_t kPage = 0x1000;
    std::uint8_t* pages = MapAt(address, static_cast<std::size_t>(count) * kPage);
    if (pages == nullptr) {
        return false;
    }
    for (long i = 1; i < count; i += 2) {
        ::mprotect(pages + static_cast<std::size_t>(i) * kPage, kPage, PROT_READ);
    }
    return true;
}

}  // namespace kova::bench
