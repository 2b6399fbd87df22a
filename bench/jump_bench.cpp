// Jump on a target with thousands of mappings: the region walk
// (target::ListRegions) through LinuxProcessApi, the open and the close of
// the target included, as Jump runs it. The target is a child holding COUNT
// pages below 4 GiB whose protections alternate between rw- and r--, so
// that each page is a mapping of its own. Beside it, the floor: reading the
// child's /proc/PID/maps once, which every walk has to do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bench/live_child.h"
#include "target/linux_process_api.h"
#include "target/region_list.h"
#include "target/scoped_handle.h"

namespace {

using namespace kova;
using namespace kova::target;

constexpr std::uintptr_t kBase = 0x20000000;

// In the child: count pages at kBase, every other one made read-only.
bool MapManyPages(long count) {
    return bench::MapManyMappings(kBase, count);
}

void BM_JumpRegionWalk(benchmark::State& state) {
    const bench::LiveChild child([count = state.range(0)] { return MapManyPages(count); });
    if (child.pid() == 0) {
        state.SkipWithError("cannot start the child with its mappings");
        return;
    }
    LinuxProcessApi api;
    const AddressSpace space = ViewSpace(api, ViewWidth::Bits32);
    std::size_t listed = 0;
    for (auto _ : state) {
        const ScopedHandle handle =
            OpenTarget(api, kAccessRead, static_cast<std::uint32_t>(child.pid()), space);
        listed = ListRegions(api, handle.get(), space).size();
    }
    state.counters["mappings"] = static_cast<double>(state.range(0));
    state.counters["listed"] = static_cast<double>(listed);
}

void BM_MapsFileRead(benchmark::State& state) {
    const bench::LiveChild child([count = state.range(0)] { return MapManyPages(count); });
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
