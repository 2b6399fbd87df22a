// Listing processes on this machine: the snapshot, and the id scan up to
// FFF and up to FFFFFFFF (bounded by pid_max), trying only the ids that
// exist and, side by side, trying every id.
#include <benchmark/benchmark.h>

#include "core/code_page.h"
#include "target/linux_process_api.h"
#include "target/process_list.h"

namespace {

using namespace kova;
using namespace kova::target;

// The snapshot, with each name turned into the code page as the list shows it.
void BM_OpenProcessSnapshot(benchmark::State& state) {
    const CodePage codePage("CP1252");
    LinuxProcessApi api;
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = 0;
        for (const ProcessEntry& entry : ListProcessesBySnapshot(api)) {
            benchmark::DoNotOptimize(codePage.FromUtf8(entry.name, 259));
            ++listed;
        }
    }
    state.counters["processes"] = static_cast<double>(listed);
}

void Scan(benchmark::State& state, ProcessId maxId, bool liveOnly) {
    LinuxProcessApi api;
    const AddressSpace space = ViewSpace(api, ViewWidth::Bits32);
    const std::uint32_t highest = HighestLinuxProcessId();
    std::size_t listed = 0;
    for (auto _ : state) {
        if (liveOnly) {
            const std::vector<std::uint32_t> live = LiveLinuxProcessIds();
            listed = ListProcessesByScan(api, space, maxId, highest, &live).size();
        } else {
            listed = ListProcessesByScan(api, space, maxId, highest).size();
        }
    }
    state.counters["processes"] = static_cast<double>(listed);
    state.counters["pid_max"] = static_cast<double>(highest) + 1;
}

void BM_OpenProcessNtFff(benchmark::State& state) {
    Scan(state, 0xFFF, true);
}
void BM_OpenProcessNtAll(benchmark::State& state) {
    Scan(state, 0xFFFFFFFF, true);
}
void BM_OpenProcessNtAllEveryId(benchmark::State& state) {
    Scan(state, 0xFFFFFFFF, false);
}

BENCHMARK(BM_OpenProcessSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenProcessNtFff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenProcessNtAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenProcessNtAllEveryId)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
