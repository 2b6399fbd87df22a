// The pointer scan side by side with the raw reads it cannot go below, on a
// live child holding 1 GiB of writable memory (KOVA_BENCH_MIB for another
// size): one word in eight a pointer to a random place of that memory, the
// others random, and a known chain of four pointers from a global of the
// bench's own image to a value. In the 64-bit view, on one worker and on
// every core:
//
// - map/: the map of the pointers alone against process_vm_readv of the
//   same regions in reads of the same size, one reader a worker;
// - scan/: the whole scan at offset 0x1000, depth 4 and depth 6, with the
//   chains found, whether the known one is among them, and the bench's
//   peak resident memory over what it held before;
// - rescan/: a rescan of 1,000,000 chains of depth 4 through the child's
//   pointers, with its process_vm_readv calls, against the raw reads of the
//   same words, each level's sorted and read IOV_MAX to a call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/live_child.h"
#include "bench/measure.h"
#include "search/pointer_map.h"
#include "search/pointer_scan.h"
#include "search/share_plan.h"
#include "target/linux_process_api.h"
#include "target/module_table.h"
#include "target/scoped_handle.h"

extern char** environ;

namespace {

using namespace kova;

constexpr Address kBase = 0x500000000000;
constexpr std::uint32_t kReadSpan = 256 << 10;
constexpr std::uint32_t kMaxOffset = 0x1000;
// The known chain: the global points at kHead; each object holds the next
// at these offsets; the value lies kLastOffset into the last.
constexpr Address kHead = kBase + 0x123450;
constexpr std::uint32_t kChainOffsets[] = {0x10, 0x20, 0x30, 0x40};
constexpr Address kSecond = kBase + 0x345600;
constexpr Address kThird = kBase + 0x567800;
constexpr Address kFourth = kBase + 0x789A00;
constexpr std::size_t kRescanChains = 1'000'000;

// Initialised, so it lies in the image's .data.
std::uint8_t* volatile gHead = reinterpret_cast<std::uint8_t*>(1);

std::uint64_t TargetSize() {
    const char* text = std::getenv("KOVA_BENCH_MIB");
    const unsigned long mib = text != nullptr ? std::strtoul(text, nullptr, 10) : 1024;
    return std::uint64_t{std::clamp(mib, 16ul, 4096ul)} << 20;
}

std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The word at an offset of the child's memory: the known chain's links,
// else one word in eight a pointer to an aligned place of the memory, else
// a random word (which points nowhere the child maps).
Address WordAt(std::uint64_t offset, std::uint64_t size) {
    const Address at = kBase + offset;
    if (at == kHead + kChainOffsets[0]) {
        return kSecond;
    }
    if (at == kSecond + kChainOffsets[1]) {
        return kThird;
    }
    if (at == kThird + kChainOffsets[2]) {
        return kFourth;
    }
    const std::uint64_t h = Mix(offset);
    return (h & 7) == 0 ? kBase + ((h >> 8) % (size / 8)) * 8 : h | (std::uint64_t{1} << 63);
}

bool IsPointer(Address value, std::uint64_t size) {
    return value >= kBase && value < kBase + size;
}

const kova::bench::LiveChild& Child() {
    static const kova::bench::LiveChild child([] {
        const std::uint64_t size = TargetSize();
        auto* memory = kova::bench::MapAt(kBase, size);
        if (memory == nullptr) {
            return false;
        }
        for (std::uint64_t offset = 0; offset < size; offset += 8) {
            const Address word = WordAt(offset, size);
            std::memcpy(memory + offset, &word, 8);
        }
        gHead = reinterpret_cast<std::uint8_t*>(kHead);
        return true;
    });
    return child;
}

Address Target() {
    return kFourth + kChainOffsets[3];
}

// The process_vm_readv calls of one run of work, by this process and the
// threads it starts, as strace attached to it counts them; -1 without
// strace. A run of its own: strace slows every call it sees.
double TracedReadvCalls(const std::function<void()>& work) {
    const std::optional<std::string> strace = kova::bench::FindStrace();
    if (!strace) {
        return -1;
    }
    char out[] = "/var/tmp/kova-bench-strace-XXXXXX";
    const int fd = ::mkstemp(out);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    const pid_t tracer = kova::bench::AttachStrace(
        *strace, {"-f", "-c", "-e", "trace=process_vm_readv"}, out, ::getpid());
    if (tracer < 0) {
        ::unlink(out);
        return -1;
    }
    work();
    kova::bench::DetachStrace(tracer);
    std::ifstream log(out);
    double calls = -1;
    for (std::string line; std::getline(log, line);) {
        if (line.find("process_vm_readv") != std::string::npos) {
            std::istringstream words(line);
            std::string percent, seconds, perCall;
            words >> percent >> seconds >> perCall >> calls;
        }
    }
    ::unlink(out);
    return calls;
}

unsigned Workers(benchmark::State& state) {
    return state.range(0) == 0 ? search::AvailableWorkers() : static_cast<unsigned>(state.range(0));
}

const AddressSpace& Space() {
    static target::LinuxProcessApi api;
    static const AddressSpace space = target::ViewSpace(api, ViewWidth::Bits64);
    return space;
}

// --- map/ ---

// The regions the map reads, as it picks them.
std::vector<std::pair<Address, Address>> MappedRegions(target::ProcessApi& api,
                                                       target::HANDLE process) {
    const target::ModuleTable modules = target::ModuleTable::Read(api, process, Space());
    search::PointerMap map;
    std::atomic<bool> stop{false};
    // One worker's walk, without its reads: the regions of the map's table.
    std::vector<std::pair<Address, Address>> regions;
    map.Read(api, process, Space(), modules, {1, kReadSpan, &stop, {}});
    for (const search::PointerMap::Holders& holders : map.Scanned()) {
        regions.emplace_back(holders.start, holders.end);
    }
    return regions;
}

void BM_MapRawReads(benchmark::State& state) {
    const pid_t pid = Child().pid();
    target::LinuxProcessApi api;
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, static_cast<ProcessId>(pid), Space());
    const auto regions = MappedRegions(api, process.get());
    std::vector<std::pair<Address, Address>> units;
    for (const auto& [start, end] : regions) {
        for (Address at = start; at < end; at += 16 * kReadSpan) {
            units.emplace_back(at, std::min(end, at + 16 * kReadSpan));
        }
    }
    const unsigned workers = Workers(state);
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<std::uint64_t> bytes{0};
        std::vector<std::jthread> threads;
        for (unsigned k = 0; k < workers; ++k) {
            threads.emplace_back([&] {
                std::vector<std::uint8_t> buffer(kReadSpan);
                std::uint64_t mine = 0;
                for (std::size_t u; (u = next.fetch_add(1)) < units.size();) {
                    for (Address at = units[u].first; at < units[u].second; at += kReadSpan) {
                        iovec local{buffer.data(),
                                    std::min<std::size_t>(kReadSpan, units[u].second - at)};
                        iovec remote{reinterpret_cast<void*>(at), local.iov_len};
                        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
                        mine += n > 0 ? static_cast<std::uint64_t>(n) : 0;
                    }
                }
                bytes += mine;
            });
        }
        threads.clear();
        state.counters["MiB"] = static_cast<double>(bytes.load()) / (1 << 20);
    }
}

void BM_Map(benchmark::State& state) {
    const pid_t pid = Child().pid();
    target::LinuxProcessApi api;
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, static_cast<ProcessId>(pid), Space());
    const target::ModuleTable modules = target::ModuleTable::Read(api, process.get(), Space());
    for (auto _ : state) {
        const kova::bench::PeakWatch peak;
        search::PointerMap map;
        std::atomic<bool> stop{false};
        map.Read(api, process.get(), Space(), modules, {Workers(state), kReadSpan, &stop, {}});
        state.counters["pointers"] = static_cast<double>(map.Entries().size());
        state.counters["peak_growth_MiB"] = peak.Growth();
        state.counters["goal_MiB"] =
            static_cast<double>(map.Entries().size()) * 12 / (1 << 20) + 64;
    }
}

// --- scan/ ---

void BM_Scan(benchmark::State& state) {
    const pid_t pid = Child().pid();
    target::LinuxProcessApi api;
    const auto depth = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {
        const kova::bench::PeakWatch peak;
        search::PointerScanControl control;
        control.scan.workers = Workers(state);
        const search::PointerScanResult result =
            search::PointerScan(api, static_cast<ProcessId>(pid), Space(),
                                {Target(), depth, kMaxOffset}, control, search::StoreSettings{});
        state.counters["peak_growth_MiB"] = peak.Growth();
        if (!result.chains) {
            state.SkipWithError("the scan failed");
            return;
        }
        state.counters["chains"] = static_cast<double>(result.chains->size());
        bool known = false;
        std::vector<AddressExpression> some;
        for (unsigned d = 1; d <= depth && !known; ++d) {
            for (std::uint64_t from = 0; from < result.chains->CountOfDepth(d) && !known;
                 from += some.size()) {
                result.chains->ReadDepth(d, from, 65536, some);
                known = std::any_of(some.begin(), some.end(), [](const AddressExpression& e) {
                    return e.levels == std::vector<std::int64_t>(std::begin(kChainOffsets),
                                                                 std::end(kChainOffsets));
                });
            }
        }
        state.counters["known_found"] = known ? 1 : 0;
    }
}

// --- rescan/ ---

// Chains of four pointers from the global through the child's words, each
// level landing on a pointer, and the addresses each level reads.
struct RescanChains {
    search::ChainStore store{search::StoreSettings{}};
    std::vector<std::vector<Address>> levels;  // sorted, each once
};

const RescanChains& Chains() {
    static const RescanChains chains = [] {
        RescanChains made;
        const std::uint64_t size = TargetSize();
        target::LinuxProcessApi api;
        const target::ScopedHandle process = target::OpenTarget(
            api, target::kAccessRead, static_cast<ProcessId>(Child().pid()), Space());
        const target::ModuleTable modules = target::ModuleTable::Read(api, process.get(), Space());
        const auto base = target::ModuleRelative(modules, reinterpret_cast<Address>(&gHead));
        if (!base) {
            return made;
        }
        made.levels.resize(4);
        made.levels[0].push_back(reinterpret_cast<Address>(&gHead));
        std::mt19937_64 random(42);
        for (std::size_t c = 0; c < kRescanChains; ++c) {
            std::uint32_t offsets[4];
            Address pointer = kHead;
            for (unsigned level = 0; level < 3; ++level) {
                Address next = 0;
                do {
                    offsets[level] = static_cast<std::uint32_t>(random() % (kMaxOffset / 8)) * 8;
                    next = WordAt(pointer + offsets[level] - kBase, size);
                } while (!IsPointer(next, size));
                made.levels[level + 1].push_back(pointer + offsets[level]);
                pointer = next;
            }
            offsets[3] = static_cast<std::uint32_t>(random() % kMaxOffset);
            made.store.Add(*base, offsets);
        }
        for (auto& level : made.levels) {
            std::sort(level.begin(), level.end());
            level.erase(std::unique(level.begin(), level.end()), level.end());
        }
        return made;
    }();
    return chains;
}

void BM_Rescan(benchmark::State& state) {
    const pid_t pid = Child().pid();
    const RescanChains& chains = Chains();
    target::LinuxProcessApi api;
    search::PointerScanControl control;
    control.scan.workers = Workers(state);
    const auto rescan = [&] {
        return search::PointerRescan(api, static_cast<ProcessId>(pid), Space(), chains.store,
                                     Target(), control, search::StoreSettings{});
    };
    for (auto _ : state) {
        const search::PointerScanResult result = rescan();
        state.counters["chains"] = static_cast<double>(chains.store.size());
        state.counters["kept"] = result.chains ? static_cast<double>(result.chains->size()) : -1;
    }
    state.counters["process_vm_readv"] = TracedReadvCalls([&] { rescan(); });
}

void BM_RescanRawReads(benchmark::State& state) {
    const pid_t pid = Child().pid();
    const RescanChains& chains = Chains();
    const unsigned workers = Workers(state);
    const auto read = [&] {
        for (const std::vector<Address>& level : chains.levels) {
            const std::size_t batches = (level.size() + IOV_MAX - 1) / IOV_MAX;
            std::atomic<std::size_t> next{0};
            std::vector<std::jthread> threads;
            for (unsigned k = 0; k < workers; ++k) {
                threads.emplace_back([&] {
                    std::vector<std::uint64_t> values(IOV_MAX);
                    std::vector<iovec> local(IOV_MAX);
                    std::vector<iovec> remote(IOV_MAX);
                    for (std::size_t b; (b = next.fetch_add(1)) < batches;) {
                        const std::size_t first = b * IOV_MAX;
                        const std::size_t n = std::min<std::size_t>(IOV_MAX, level.size() - first);
                        for (std::size_t i = 0; i < n; ++i) {
                            local[i] = {&values[i], 8};
                            remote[i] = {reinterpret_cast<void*>(level[first + i]), 8};
                        }
                        benchmark::DoNotOptimize(
                            ::process_vm_readv(pid, local.data(), n, remote.data(), n, 0));
                    }
                });
            }
        }
    };
    for (auto _ : state) {
        read();
    }
    state.counters["process_vm_readv"] = TracedReadvCalls(read);
}

void Rows(benchmark::internal::Benchmark* b) {
    b->ArgName("workers")
        ->Arg(1)
        ->Arg(2)
        ->Arg(0)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void ScanRows(benchmark::internal::Benchmark* b) {
    b->ArgNames({"workers", "depth"})
        ->Args({1, 4})
        ->Args({2, 4})
        ->Args({0, 4})
        ->Args({1, 6})
        ->Args({2, 6})
        ->Args({0, 6})
        ->Iterations(1)
        ->Repetitions(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// --- heap/ ---

// A program's objects on its heap, as the fastest peer was measured on:
// 100,000 nodes of 64 bytes from malloc, each pointing to three others at
// random, reached from 16 globals; the value 28 bytes into the node three
// links below the first global. Made before the child is forked, so both
// share the addresses; offsets up to 800 (hex).
constexpr std::size_t kNodes = 100'000;
constexpr std::uint32_t kHeapOffset = 0x800;

struct Node {
    Node* next[3];
    std::uint8_t rest[64 - 3 * sizeof(Node*)];
};
static_assert(sizeof(Node) == 64);

Node* gRoots[16] = {reinterpret_cast<Node*>(1)};  // in .data

struct Heap {
    std::vector<std::unique_ptr<Node>> nodes;
    Address target = 0;
    std::unique_ptr<kova::bench::LiveChild> child;
};

const Heap& HeapChild() {
    static const Heap heap = [] {
        Heap made;
        std::mt19937_64 random(7);
        for (std::size_t k = 0; k < kNodes; ++k) {
            made.nodes.push_back(std::make_unique<Node>());
        }
        for (const auto& node : made.nodes) {
            for (Node*& next : node->next) {
                next = made.nodes[random() % kNodes].get();
            }
        }
        for (Node*& root : gRoots) {
            root = made.nodes[random() % kNodes].get();
        }
        made.target = reinterpret_cast<Address>(gRoots[0]->next[1]->next[2]->next[0]) + 0x28;
        made.child = std::make_unique<kova::bench::LiveChild>([] { return true; });
        return made;
    }();
    return heap;
}

void BM_HeapScan(benchmark::State& state) {
    const Heap& heap = HeapChild();
    target::LinuxProcessApi api;
    const auto depth = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {
        search::PointerScanControl control;
        control.scan.workers = Workers(state);
        const search::PointerScanResult result = search::PointerScan(
            api, static_cast<ProcessId>(heap.child->pid()), Space(),
            {heap.target, depth, kHeapOffset}, control, search::StoreSettings{});
        if (!result.chains) {
            state.SkipWithError("the scan failed");
            return;
        }
        state.counters["chains"] = static_cast<double>(result.chains->size());
    }
}

void HeapRows(benchmark::internal::Benchmark* b) {
    b->ArgNames({"workers", "depth"})
        ->Args({1, 3})
        ->Args({2, 3})
        ->Args({0, 3})
        ->Args({1, 4})
        ->Args({2, 4})
        ->Args({0, 4})
        ->Iterations(1)
        ->Repetitions(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MapRawReads)->Name("map/raw_reads")->Apply(Rows);
BENCHMARK(BM_Map)->Name("map/kova")->Apply(Rows);
BENCHMARK(BM_Scan)->Name("scan/kova")->Apply(ScanRows);
BENCHMARK(BM_RescanRawReads)->Name("rescan/raw_reads")->Apply(Rows);
BENCHMARK(BM_Rescan)->Name("rescan/kova")->Apply(Rows);
BENCHMARK(BM_HeapScan)->Name("heap/kova")->Apply(HeapRows);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (Child().pid() == 0) {
        std::fprintf(stderr, "the child could not be set up\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
