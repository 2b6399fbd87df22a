// The redraw of the hex view against a real process: open, 60 row reads,
// the row texts and their conversion for display, close. Once for readable
// rows and once for rows that are all unreadable, in the 32-bit view below
// 4 GiB and in the 64-bit view above it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/code_page.h"
#include "core/hex_view.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"
#include "tests/support/child_process.h"
#include "tools/demo_layout.h"

namespace {

using namespace kova;

void Redraw(benchmark::State& state, ViewWidth width, Address viewAddress) {
    test::DemoProcess demo;
    if (demo.pid() == 0) {
        state.SkipWithError(demo.error().c_str());
        return;
    }
    const CodePage codePage("CP1252");
    target::LinuxProcessApi api;
    const auto pid = static_cast<std::uint32_t>(demo.pid());
    const AddressSpace space = target::ViewSpace(api, width);
    for (auto _ : state) {
        const auto handle = target::OpenTarget(api, target::kAccessRead, pid, space);
        const auto rows = BuildViewRows(
            [&](Address address, std::span<std::uint8_t> destination) {
                return api.ReadProcessMemory(handle.get(), address, destination);
            },
            space, viewAddress, 60 * RowLayout::kBytes);
        std::string shown = codePage.ToUtf8(JoinRows(rows));
        benchmark::DoNotOptimize(shown);
    }
}

void BM_RedrawReadable(benchmark::State& state) {
    Redraw(state, ViewWidth::Bits32, demo::kReadOnlyPage);
}
void BM_RedrawUnreadable(benchmark::State& state) {
    Redraw(state, ViewWidth::Bits32, demo::kUnmappedPage);
}
// The high pages hold two readable pages' worth of rows in front of the
// no-access one: 60 rows of the first two pages.
void BM_RedrawReadable64(benchmark::State& state) {
    Redraw(state, ViewWidth::Bits64, demo::kHighPage);
}
void BM_RedrawUnreadable64(benchmark::State& state) {
    Redraw(state, ViewWidth::Bits64, demo::kHighUnmappedPage);
}

BENCHMARK(BM_RedrawReadable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedrawReadable64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedrawUnreadable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedrawUnreadable64)->Unit(benchmark::kMicrosecond);

}  // namespace
