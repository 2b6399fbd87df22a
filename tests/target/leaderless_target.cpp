// kova-leaderless-target [--main-thread-stays] SOCKET: a process whose main
// thread has ended while its other threads run, holding the demo target's
// pages (tools/demo_layout.h) and a bulk area (leaderless_layout.h).
//
// The main thread maps the pages, starts two threads and ends with
// pthread_exit. The first thread started waits to be told to end; the
// second waits until the main thread has ended, prints one line, "PID TID"
// with the first thread's id, and answers one request a connection on the
// Unix socket at SOCKET:
//   page        the read-write page's 4096 bytes as this process sees them
//   end-first   ends the first thread; "ended" once it has gone from /proc
// When its standard input ends it ends the first thread and then itself,
// the last one, so that the process ends with no thread left. SIGTERM ends
// it at once. With --main-thread-stays the main thread runs on instead of
// ending: an ordinary process with the same pages.
// Uninstrumented in every build, like the demo target: its pages lie where
// the sanitizer runtimes would put their own.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/target/leaderless_layout.h"
#include "tools/demo_layout.h"

namespace {

using namespace kova::demo;
using kova::kPageSize;
using kova::leaderless::BulkByte;
using kova::leaderless::kBulkArea;
using kova::leaderless::kBulkSize;

pid_t mainThread = 0;
bool mainThreadStays = false;
int listener = -1;
int endFirst[2] = {-1, -1};  // a byte written here ends the first thread
pthread_t first{};
std::atomic<pid_t> firstId = 0;

// Maps size bytes at address, byte i being byteOf(skip + i), with the
// protection given.
template <typename ByteOf>
bool Map(std::uint64_t address, std::uint64_t size, int protection, ByteOf byteOf,
         std::uint64_t skip = 0) {
    void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
    void* mapped = ::mmap(wanted, size, PROT_READ | PROT_WRITE,
                          MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != wanted) {
        std::fprintf(stderr, "kova-leaderless-target: cannot map %#llx\n",
                     static_cast<unsigned long long>(address));
        return false;
    }
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    for (std::uint64_t offset = 0; offset < size; ++offset) {
        bytes[offset] = byteOf(static_cast<std::uint32_t>(skip + offset));
    }
    return ::mprotect(mapped, size, protection) == 0;
}

bool MapPages() {
    constexpr int kRw = PROT_READ | PROT_WRITE;
    return Map(kReadOnlyPage, kPageSize, PROT_READ, ReadOnlyByte) &&
           Map(kReadWritePage, kPageSize, kRw, ReadWriteByte) &&
           Map(kNoAccessPage, kPageSize, PROT_NONE, NoAccessByte) &&
           Map(kTopMapping, kTopMappingEnd - kTopMapping, kRw, TopByte) &&
           Map(kHighPage, kPageSize, kRw, HighByte) &&
           Map(kHighReadOnlyPage, kPageSize, PROT_READ, HighByte, kPageSize) &&
           Map(kHighNoAccessPage, kPageSize, PROT_NONE, HighByte, 2 * kPageSize) &&
           Map(kBulkArea, kBulkSize, kRw, BulkByte);
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The state letter of /proc/self/task/ID/stat, after the command name; 0
// once the thread is gone.
char ThreadState(pid_t id) {
    const std::string path = "/proc/self/task/" + std::to_string(id) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[512] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
    return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

// Polled: nothing tells a thread when another has ended but its traces in
// /proc. Bounded by the test's patience with the whole program.
void WaitUntil(bool (*done)()) {
    while (!done()) {
        ::usleep(1000);
    }
}

void* First(void*) {
    firstId = ::gettid();
    char byte = 0;
    while (::read(endFirst[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Ends the first thread, once, and waits until it has gone from /proc; the
// kernel lets go of its id a moment later.
void EndFirst() {
    static bool ended = false;
    if (ended || ::write(endFirst[1], "x", 1) != 1) {
        return;
    }
    ended = true;
    ::pthread_join(first, nullptr);
    WaitUntil([] { return !Exists("/proc/self/task/" + std::to_string(firstId.load())); });
}

void WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0 && errno != EINTR) {
            return;
        }
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }
}

void Answer(int client) {
    char request[32] = {};
    std::size_t got = 0;
    while (got < sizeof request - 1 && std::memchr(request, '\n', got) == nullptr) {
        const ssize_t n = ::read(client, request + got, sizeof request - 1 - got);
        if (n <= 0) {
            return;
        }
        got += static_cast<std::size_t>(n);
    }
    const std::string_view asked(request, std::strcspn(request, "\n"));
    if (asked == "page") {
        WriteAll(client, reinterpret_cast<const void*>(std::uintptr_t{kReadWritePage}), kPageSize);
    } else if (asked == "end-first") {
        EndFirst();
        WriteAll(client, "ended\n", 6);
    }
}

void* Second(void*) {
    if (!mainThreadStays) {
        WaitUntil([] { return ThreadState(mainThread) == 'Z'; });
    }
    WaitUntil([] { return firstId != 0; });
    std::printf("%d %d\n", static_cast<int>(mainThread), static_cast<int>(firstId.load()));
    std::fflush(stdout);
    for (;;) {
        pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            continue;
        }
        if (ready[0].revents != 0) {
            char discard[256];
            const ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                break;
            }
        }
        if (ready[1].revents != 0) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Answer(client);
                ::close(client);
            }
        }
    }
    EndFirst();
    if (mainThreadStays) {
        ::_exit(0);
    }
    return nullptr;  // the last thread: the process ends with it
}

int Listen(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    if (argc > at && std::string_view(argv[at]) == "--main-thread-stays") {
        mainThreadStays = true;
        ++at;
    }
    if (argc != at + 1) {
        std::fprintf(stderr, "usage: kova-leaderless-target [--main-thread-stays] SOCKET\n");
        return 2;
    }
    // Any process of the same user may read it, as the demo target.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    mainThread = ::getpid();
    listener = Listen(argv[at]);
    if (listener < 0) {
        std::perror("kova-leaderless-target: socket");
        return 1;
    }
    if (!MapPages() || ::pipe2(endFirst, O_CLOEXEC) != 0) {
        return 1;
    }
    pthread_t second{};
    if (::pthread_create(&first, nullptr, First, nullptr) != 0 ||
        ::pthread_create(&second, nullptr, Second, nullptr) != 0) {
        return 1;
    }
    if (mainThreadStays) {
        for (;;) {
            ::pause();
        }
    }
    ::pthread_exit(nullptr);
}
