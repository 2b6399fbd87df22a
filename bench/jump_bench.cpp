// Jump on a target with thousands of mappings: the region walk
// (target::ListRegions) through LinuxProcessApi, the open and the close of
// the target included, as Jump runs it. The target is a child holding COUNT
// pages below 4 GiB whose protections alternate between rw- and r--, so
// that each page is a mapping of its own. Beside it, the floor: reading the
// child's /proc/PID/maps once, which every walk has to do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/code_page.h"
#include "target/linux_process_api.h"
#include "target/region_list.h"
#include "target/scoped_handle.h"

namespace {

using namespace kova;
using namespace kova::target;

constexpr std::uintptr_t kBase = 0x20000000;
constexpr std::size_t kPage = 0x1000;

// The child with count pages; it ends when this object does.
class ManyMappings {
  public:
    explicit ManyMappings(long count) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(stop_[1]);
            Child(count, ready[1], stop_[0]);
        }
        ::close(ready[1]);
        ::close(stop_[0]);
        char byte = 0;
        if (child > 0 && ::read(ready[0], &byte, 1) == 1) {
            pid_ = child;
        } else if (child > 0) {
            ::waitpid(child, nullptr, 0);
        }
        ::close(ready[0]);
    }
    ~ManyMappings() {
        ::close(stop_[1]);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ManyMappings(const ManyMappings&) = delete;
    ManyMappings& operator=(const ManyMappings&) = delete;

    pid_t pid() const { return pid_; }

  private:
    [[noreturn]] static void Child(long count, int ready, int stop) {
        const std::size_t size = static_cast<std::size_t>(count) * kPage;
        void* pages = ::mmap(reinterpret_cast<void*>(kBase), size, PROT_READ | PROT_WRITE,
                             MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages != reinterpret_cast<void*>(kBase)) {
            ::_exit(1);
        }
        for (long i = 1; i < count; i += 2) {
            ::mprotect(static_cast<char*>(pages) + static_cast<std::size_t>(i) * kPage, kPage,
                       PROT_READ);
        }
        const char byte = 1;
        if (::write(ready, &byte, 1) != 1) {
            ::_exit(1);
        }
        pollfd end{stop, POLLIN, 0};
        while (::poll(&end, 1, -1) < 0) {
        }
        ::_exit(0);
    }

    pid_t pid_ = 0;
    int stop_[2] = {-1, -1};
};

void BM_JumpRegionWalk(benchmark::State& state) {
    const ManyMappings child(state.range(0));
    if (child.pid() == 0) {
        state.SkipWithError("cannot start the child with its mappings");
        return;
    }
    const CodePage codePage("CP1252");
    LinuxProcessApi api(codePage);
    SYSTEM_INFO system;
    api.GetSystemInfo(system);
    std::size_t listed = 0;
    for (auto _ : state) {
        const ScopedHandle handle =
            OpenTarget(api, AccessRead, static_cast<std::uint32_t>(child.pid()));
        listed = ListRegions(api, handle.get(), system.lpMinimumApplicationAddress,
                             system.lpMaximumApplicationAddress)
                     .size();
    }
    state.counters["mappings"] = static_cast<double>(state.range(0));
    state.counters["listed"] = static_cast<double>(listed);
}

void BM_MapsFileRead(benchmark::State& state) {
    const ManyMappings child(state.range(0));
    if (child.pid() == 0) {
        state.SkipWithError("cannot start the child with its mappings");
        return;
    }
    const std::string path = "/proc/" + std::to_string(child.pid()) + "/maps";
    std::string text;
    for (auto _ : state) {
        text.clear();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_JumpRegionWalk)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapsFileRead)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
