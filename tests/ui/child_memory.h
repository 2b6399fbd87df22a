// What the window tests' children share: their start (any process of the
// user may reach them, a data file named on the command line), memory
// below 4 GiB for the 32-bit view, and loads and stores another program
// watches. Header only: the
// children are small programs of their own, built without sanitizers.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kova::child {

[[noreturn]] inline void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Any process of the same user may reach it, also under Yama's
// ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
inline void AllowAnyTracer() {
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("prctl(PR_SET_PTRACER)");
    }
}

// The data file the one argument names, opened for reading; exits with the
// usage when there is not exactly one.
inline int OpenDataFile(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DATA-FILE\n", argv[0]);
        std::exit(2);
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail(argv[1]);
    }
    return fd;
}

// size bytes at a page below 4 GiB picked at random, from fd or zeroed.
inline unsigned char* MapLow(std::size_t size, int fd) {
    constexpr std::uintptr_t kFirst = 0x10000000;
    constexpr std::uintptr_t kPages = (0xF0000000 - kFirst) / 0x1000;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::uint32_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) {
            Fail("getrandom");
        }
        void* wanted = reinterpret_cast<void*>(kFirst + (random % kPages) * 0x1000);
        const int flags = MAP_PRIVATE | MAP_FIXED_NOREPLACE | (fd < 0 ? MAP_ANONYMOUS : 0);
        void* mapped = ::mmap(wanted, size, PROT_READ | PROT_WRITE, flags, fd, 0);
        if (mapped == wanted) {
            return static_cast<unsigned char*>(mapped);
        }
        if (mapped != MAP_FAILED) {
            ::munmap(mapped, size);  // a kernel that took the address as a hint
        } else if (errno != EEXIST) {
            Fail("mmap");
        }
    }
    Fail("mmap below 4 GiB");
}

// Another program reads and writes these values: each access goes to memory.
inline std::int32_t Load(const void* at) {
    return std::atomic_ref(*static_cast<std::int32_t*>(const_cast<void*>(at))).load();
}
inline void Store(void* at, std::int32_t value) {
    std::atomic_ref(*static_cast<std::int32_t*>(at)).store(value);
}

}  // namespace kova::child
