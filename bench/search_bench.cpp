// The range search's first pass side by side with what bounds it and with
// the plain page-by-page procedure:
//
// - live target: a child process holding a buffer of random bytes below
//   4 GiB (1 GiB unless KOVA_BENCH_MIB says otherwise), with a 9-byte
//   pattern planted ten times, one copy across a page boundary, searched in
//   the 32-bit view. Compared: the engine on all workers and on one, reading
//   by process id and through the memory file, at several read sizes and
//   with a title update per read; the raw read limit (process_vm_readv and
//   pread on /proc/PID/mem in 256 KiB pieces by one reader and by two, each
//   on its half, and process_vm_readv in 64 KiB pieces; no search); the two
//   readers with the cheapest look at every byte after each read (a bare
//   pass: what any search that reads and then looks must add) and with the
//   engine's finder after each read (the finder's share without the engine
//   around it); a plain
//   floor (4 KiB reads with memmem and the overlap for straddling matches);
//   the page-by-page reference scanner; and where installed GDB's find and
//   scanmem over the same bytes;
// - live target above 4 GiB: a second child with the same bytes at
//   500000000000, searched in the 64-bit view, against the same raw reads;
// - simulated target: 64 MiB in the simulated backend, engine against the
//   reference, which shows the search's own cost without system calls;
// - the search alone over 256 KiB already in the cache: each of the
//   finder's ways against memmem.
//
// After the runs a table gives every time (the median with
// --benchmark_repetitions), MB/s and the ratio to the engine, and the
// bench's peak resident memory during each live engine run (the peak is
// reset before it): the engine holds one scan buffer a worker, never a copy
// of the target. The machine's core count heads the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/live_child.h"
#include "bench/run_quietly.h"
#include "core/codecs.h"
#include "search/pattern_finder.h"
#include "search/scan_engine.h"
#include "search/share_plan.h"
#include "target/linux_process_api.h"
#include "tests/support/reference_scan.h"
#include "tests/support/simulated_process_api.h"

namespace {

using namespace kova;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPattern = {0x4B, 0x4F, 0x56, 0x41, 0x9C, 0x3E, 0x00, 0x7F, 0xE1};
constexpr int kCopies = 10;
constexpr Address kLiveBase = 0x40000000;
constexpr Address kHighBase = 0x500000000000;
constexpr std::uint32_t kSimulatedBase = 0x10000000;
constexpr std::uint32_t kSimulatedSize = 64u << 20;

std::uint64_t Next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void FillRandom(std::uint8_t* bytes, std::size_t size) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = Next(state);
        std::memcpy(bytes + i, &value, 8);
    }
}

// Where the copies go: spread out, every other one across a page boundary.
std::vector<std::uint32_t> PlantOffsets(std::uint32_t size) {
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < kCopies; ++i) {
        offsets.push_back(i * (size / kCopies) + (i % 2 == 1 ? 4093 : 17));
    }
    return offsets;
}

void Plant(std::uint8_t* bytes, std::uint32_t size) {
    for (const std::uint32_t offset : PlantOffsets(size)) {
        std::memcpy(bytes + offset, kPattern.data(), kPattern.size());
    }
}

std::vector<Address> Expected(Address base, std::uint32_t size) {
    std::vector<Address> addresses;
    for (const std::uint32_t offset : PlantOffsets(size)) {
        addresses.push_back(base + offset);
    }
    return addresses;
}

// Maps the buffer at base, in the child, and fills it.
bool MapLiveBuffer(Address base, std::uint32_t size) {
    std::uint8_t* bytes = bench::MapAt(base, size);
    if (bytes == nullptr) {
        return false;
    }
    FillRandom(bytes, size);
    Plant(bytes, size);
    return true;
}

// A child process with the buffer mapped at base, alive as long as this
// object, and the view it is searched in.
class LiveTarget {
  public:
    LiveTarget(Address base, std::uint32_t size, ViewWidth width)
        : base_(base),
          size_(size),
          space_(width, {0x10000, width == ViewWidth::Bits32 ? Address{0xFFFFDFFF}
                                                             : Address{0x7FFFFFFFEFFF}}),
          child_([base, size] { return MapLiveBuffer(base, size); }) {}

    std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
    Address base() const { return base_; }
    std::uint32_t size() const { return size_; }
    const AddressSpace& space() const { return space_; }
    AddressRange range() const { return {base_, base_ + size_ - 1}; }
    std::vector<Address> Expected() const { return ::Expected(base_, size_); }

  private:
    Address base_;
    std::uint32_t size_;
    AddressSpace space_;
    bench::LiveChild child_;
};

std::uint32_t LiveSize() {
    const char* text = std::getenv("KOVA_BENCH_MIB");
    const unsigned long mib = text != nullptr ? std::strtoul(text, nullptr, 10) : 1024;
    return static_cast<std::uint32_t>(std::clamp(mib, 16ul, 2048ul) << 20);
}

LiveTarget* gLive = nullptr;  // below 4 GiB
LiveTarget* gHigh = nullptr;  // above 4 GiB

void Check(benchmark::State& state, const std::vector<Address>& found,
           const std::vector<Address>& expected) {
    if (found != expected) {
        state.SkipWithError("wrong results");
    }
}

void SetBytes(benchmark::State& state, std::uint64_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

// The peak resident memory since the last reset, from VmHWM.
double PeakResidentMiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    double kib = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib / 1024.0;
}

// Brings the peak down to what is resident now (writing 5 to clear_refs).
void ResetPeakResident() {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

// --- live target ---

struct EngineRun {
    std::uint32_t readSpan = search::kDefaultReadSpan;
    bool title = false;
    unsigned workers = search::kAllWorkers;
    bool byId = true;  // bulk reads by process id, or through the memory file
};

void LiveEngine(benchmark::State& state, const LiveTarget& live, EngineRun run) {
    target::LinuxProcessApi api;
    api.SetBulkReadsById(run.byId);
    ResetPeakResident();
    const bool title = run.title;
    const std::uint32_t readSpan = run.readSpan;
    std::string shown;
    search::Progress progress;
    if (title) {
        progress = [&shown, &live](Address address) { shown = live.space().Hex(address); };
    }
    search::RangeSearchResult result;
    for (auto _ : state) {
        result = search::RangeSearchFirstPass(api, live.pid(), live.space(), live.range(), kPattern,
                                              progress, readSpan, run.workers);
    }
    Check(state, result.results, live.Expected());
    SetBytes(state, live.size());
    state.counters["peak_rss_MiB"] = PeakResidentMiB();
}

// One reader moving the target's bytes in pieces of the given size, and
// nothing else: what any search of them must at least spend.
void LiveRawRead(benchmark::State& state, const LiveTarget& live, std::size_t piece) {
    std::vector<std::uint8_t> buffer(piece);
    const auto pid = static_cast<pid_t>(live.pid());
    for (auto _ : state) {
        for (Address at = live.base(); at < live.base() + live.size(); at += piece) {
            const iovec local{buffer.data(), piece};
            const iovec remote{reinterpret_cast<void*>(at), piece};
            benchmark::DoNotOptimize(::process_vm_readv(pid, &local, 1, &remote, 1, 0));
        }
        benchmark::ClobberMemory();
    }
    SetBytes(state, live.size());
}

// The same through the memory file the engine reads small pieces with.
void LiveRawPread(benchmark::State& state, const LiveTarget& live, std::size_t piece) {
    std::vector<std::uint8_t> buffer(piece);
    const std::string path = "/proc/" + std::to_string(live.pid()) + "/mem";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the memory file");
        return;
    }
    for (auto _ : state) {
        for (Address at = live.base(); at < live.base() + live.size(); at += piece) {
            benchmark::DoNotOptimize(::pread(fd, buffer.data(), piece, static_cast<off_t>(at)));
        }
        benchmark::ClobberMemory();
    }
    ::close(fd);
    SetBytes(state, live.size());
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t OrOfAllAvx2(const std::uint8_t* bytes,
                                                          std::size_t size) {
    __m256i a = _mm256_setzero_si256();
    __m256i b = a;
    for (std::size_t i = 0; i + 64 <= size; i += 64) {
        a = _mm256_or_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes + i)));
        b = _mm256_or_si256(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes + i + 32)));
    }
    a = _mm256_or_si256(a, b);
    return static_cast<std::uint64_t>(_mm256_extract_epi64(a, 0) | _mm256_extract_epi64(a, 1) |
                                      _mm256_extract_epi64(a, 2) | _mm256_extract_epi64(a, 3));
}
#endif

// Looks at every byte of a piece (64-byte aligned, a multiple of 64 long) the
// cheapest way there is: what any search of it must add to its read at least.
std::uint64_t OrOfAll(const std::uint8_t* bytes, std::size_t size) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") != 0) {
        return OrOfAllAvx2(bytes, size);
    }
#endif
    std::uint64_t all = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        all |= word;
    }
    return all;
}

// What the two readers do with each piece once read.
enum class AfterRead {
    Nothing,   // what two cores can move at most
    BarePass,  // the least any search that reads and then looks can spend
    Finder,    // the engine's finder alone, without the engine around it
};

// Two readers, each on its half, in 256 KiB pieces.
void LiveTwoReaders(benchmark::State& state, const LiveTarget& live, bool byId,
                    AfterRead after = AfterRead::Nothing) {
    constexpr std::size_t kPiece = 256 << 10;
    const auto pid = static_cast<pid_t>(live.pid());
    const std::string path = "/proc/" + std::to_string(live.pid()) + "/mem";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the memory file");
        return;
    }
    const search::PatternFinder finder(kPattern);
    std::atomic<std::size_t> matches{0};
    const auto half = [&](Address from, Address to) {
        // Aligned for the bare pass; slack for the finder's vector loads.
        const std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(
            static_cast<std::uint8_t*>(
                std::aligned_alloc(64, kPiece + search::PatternFinder::kSlack)),
            &std::free);
        std::uint8_t* const buffer = owned.get();
        std::uint64_t all = 0;
        std::size_t found = 0;
        for (Address at = from; at < to; at += kPiece) {
            if (byId) {
                const iovec local{buffer, kPiece};
                const iovec remote{reinterpret_cast<void*>(at), kPiece};
                benchmark::DoNotOptimize(::process_vm_readv(pid, &local, 1, &remote, 1, 0));
            } else {
                benchmark::DoNotOptimize(::pread(fd, buffer, kPiece, static_cast<off_t>(at)));
            }
            if (after == AfterRead::BarePass) {
                all |= OrOfAll(buffer, kPiece);
            } else if (after == AfterRead::Finder) {
                // Matches across pieces are missed: the figure is the cost.
                const std::span<const std::uint8_t> bytes(buffer, kPiece);
                for (std::size_t hit = finder.Find(bytes, 0, kPiece);
                     hit != search::PatternFinder::npos;
                     hit = finder.Find(bytes, hit + 1, kPiece)) {
                    ++found;
                }
            }
        }
        benchmark::DoNotOptimize(all);
        matches += found;
    };
    const Address middle = live.base() + live.size() / 2;
    for (auto _ : state) {
        std::thread other(half, middle, live.base() + live.size());
        half(live.base(), middle);
        other.join();
        benchmark::ClobberMemory();
    }
    ::close(fd);
    if (after == AfterRead::Finder && matches.load() == 0) {
        state.SkipWithError("the finder found nothing");
    }
    SetBytes(state, live.size());
}

void LiveMemmemFloor(benchmark::State& state) {
    constexpr std::size_t kPiece = 4096;
    const std::size_t keep = kPattern.size() - 1;
    std::vector<std::uint8_t> buffer(keep + kPiece);
    const auto pid = static_cast<pid_t>(gLive->pid());
    std::vector<Address> found;
    for (auto _ : state) {
        found.clear();
        std::size_t held = 0;  // bytes of the previous piece kept at the front
        for (std::uint64_t at = kLiveBase; at < std::uint64_t{kLiveBase} + gLive->size();
             at += kPiece) {
            const iovec local{buffer.data() + held, kPiece};
            const iovec remote{reinterpret_cast<void*>(at), kPiece};
            const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
            const std::size_t total = held + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            const std::uint8_t* from = buffer.data();
            const std::uint8_t* const end = buffer.data() + total;
            while (const void* hit = ::memmem(from, static_cast<std::size_t>(end - from),
                                              kPattern.data(), kPattern.size())) {
                const auto* match = static_cast<const std::uint8_t*>(hit);
                found.push_back(at - held + static_cast<Address>(match - buffer.data()));
                from = match + 1;
            }
            held = std::min(keep, total);
            std::memmove(buffer.data(), buffer.data() + total - held, held);
        }
    }
    Check(state, found, gLive->Expected());
    SetBytes(state, gLive->size());
}

void LiveReference(benchmark::State& state) {
    target::LinuxProcessApi api;
    search::RangeSearchResult result;
    for (auto _ : state) {
        result = search::reference::RangeSearchFirstPass(api, gLive->pid(), gLive->space(),
                                                         gLive->range(), kPattern, nullptr);
    }
    Check(state, result.results, gLive->Expected());
    SetBytes(state, gLive->size());
}

std::string HexList(const char* separator, const char* prefix) {
    std::string text;
    for (std::size_t i = 0; i < kPattern.size(); ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%s%s%02x", i == 0 ? "" : separator, prefix, kPattern[i]);
        text += byte;
    }
    return text;
}

void LiveGdbFind(benchmark::State& state) {
    char command[512];
    std::snprintf(command, sizeof command, "find /b 0x%" PRIx64 ", 0x%" PRIx64 ", %s",
                  gLive->range().first, gLive->range().last, HexList(", ", "0x").c_str());
    const std::vector<std::string> gdb = {
        "/usr/bin/gdb", "-nx", "-p", std::to_string(gLive->pid()), "-batch", "-ex", command};
    for (auto _ : state) {
        if (!bench::RunQuietly(gdb).ok) {
            state.SkipWithError("gdb failed");
            break;
        }
    }
    SetBytes(state, gLive->size());
}

void LiveScanmem(benchmark::State& state) {
    const std::string commands =
        "option scan_data_type bytearray;reset;" + HexList(" ", "") + ";exit";
    const std::vector<std::string> scanmem = {"/usr/bin/scanmem", "-p",
                                              std::to_string(gLive->pid()), "-c", commands};
    for (auto _ : state) {
        if (!bench::RunQuietly(scanmem).ok) {
            state.SkipWithError("scanmem failed");
            break;
        }
    }
    SetBytes(state, gLive->size());
}

// --- simulated target ---

struct Simulated {
    target::SimulatedProcessApi api;
    static constexpr std::uint32_t kPid = 1234;
    Simulated() {
        Bytes contents(kSimulatedSize);
        FillRandom(contents.data(), contents.size());
        Plant(contents.data(), kSimulatedSize);
        api.AddProcess(kPid, "target.exe")
            .AddRegion(kSimulatedBase, kSimulatedSize, target::PAGE_READWRITE, target::MEM_COMMIT,
                       contents);
    }
};

Simulated& SimulatedTarget() {
    static Simulated simulated;
    return simulated;
}

template <typename Search>
void SimulatedRun(benchmark::State& state, Search search) {
    Simulated& simulated = SimulatedTarget();
    const AddressRange range{kSimulatedBase, kSimulatedBase + kSimulatedSize - 1};
    const AddressSpace space = target::ViewSpace(simulated.api, ViewWidth::Bits32);
    search::RangeSearchResult result;
    for (auto _ : state) {
        result = search(simulated.api, Simulated::kPid, space, range, kPattern, nullptr);
        state.PauseTiming();
        simulated.api.ClearCallLog();
        state.ResumeTiming();
    }
    Check(state, result.results, Expected(kSimulatedBase, kSimulatedSize));
    SetBytes(state, kSimulatedSize);
}

// --- the search alone, over one scan buffer's worth of bytes in the cache ---

void FinderOnly(benchmark::State& state, search::PatternFinder::Method method) {
    std::vector<std::uint8_t> bytes(search::kDefaultReadSpan + search::PatternFinder::kSlack);
    FillRandom(bytes.data(), bytes.size());
    const std::span<const std::uint8_t> data(bytes.data(), search::kDefaultReadSpan);
    const search::PatternFinder finder(kPattern, method);
    for (auto _ : state) {
        benchmark::DoNotOptimize(finder.Find(data, 0, data.size()));
    }
    SetBytes(state, data.size());
}

void MemmemOnly(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(search::kDefaultReadSpan);
    FillRandom(bytes.data(), bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ::memmem(bytes.data(), bytes.size(), kPattern.data(), kPattern.size()));
    }
    SetBytes(state, bytes.size());
}

// --- the table at the end ---

class TableReporter : public benchmark::ConsoleReporter {
  public:
    TableReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, the median stands for them.
            const bool repeated = run.repetitions > 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (repeated ? !median : run.run_type != Run::RT_Iteration)) {
                continue;
            }
            Row row;
            row.name = run.run_name.function_name;
            row.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            const auto bytes = run.counters.find("bytes_per_second");
            row.megabytesPerSecond = bytes == run.counters.end() ? 0 : bytes->second.value / 1e6;
            const auto peak = run.counters.find("peak_rss_MiB");
            row.peakMiB = peak == run.counters.end() ? 0 : peak->second.value;
            rows_.push_back(row);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\ncores: %u available to this process (%u in the machine)\n",
                    search::AvailableWorkers(), std::thread::hardware_concurrency());
        PrintGroup("live target, 32-bit view", "live/");
        PrintGroup("live target above 4 GiB, 64-bit view", "live64/");
        PrintGroup("simulated target", "simulated/");
        PrintGroup("search alone, 256 KiB in the cache", "search/");
    }

  private:
    struct Row {
        std::string name;
        double seconds = 0;
        double megabytesPerSecond = 0;
        double peakMiB = 0;
    };

    void PrintGroup(const char* title, const std::string& prefix) const {
        // The engine on all workers where it ran, else its first run.
        const Row* engine = nullptr;
        for (const Row& row : rows_) {
            if (row.name == prefix + "engine, all workers" ||
                (engine == nullptr && row.name.starts_with(prefix + "engine"))) {
                engine = &row;
            }
        }
        if (engine == nullptr) {
            return;
        }
        std::printf("\n%s: ratio = time / time of %s\n", title, engine->name.c_str());
        std::printf("%-56s %10s %10s %8s %13s\n", "", "ms", "MB/s", "ratio", "peak RSS MiB");
        for (const Row& row : rows_) {
            if (!row.name.starts_with(prefix)) {
                continue;
            }
            std::printf("%-56s %10.4g %10.0f %8.2f", row.name.c_str(), row.seconds * 1e3,
                        row.megabytesPerSecond, row.seconds / engine->seconds);
            if (row.peakMiB > 0) {
                std::printf(" %13.1f", row.peakMiB);
            }
            std::printf("\n");
        }
    }

    std::vector<Row> rows_;
};

void Register() {
    const auto live = [](const char* name, auto function) {
        return benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    // Repeated runs, after a first one to settle caches and clocks.
    const auto timed = [&](const char* name, auto function) {
        return live(name, function)->MinWarmUpTime(0.5)->MinTime(2.0);
    };
    for (const auto& [group, target] : {std::pair{"live/", &gLive}, std::pair{"live64/", &gHigh}}) {
        const std::string prefix = group;
        LiveTarget** child = target;
        const auto add = [&](const char* name, auto function) {
            timed((prefix + name).c_str(),
                  [child, function](benchmark::State& s) { function(s, **child); });
        };
        add("engine, all workers",
            [](benchmark::State& s, const LiveTarget& l) { LiveEngine(s, l, {}); });
        add("engine, one worker",
            [](benchmark::State& s, const LiveTarget& l) { LiveEngine(s, l, {.workers = 1}); });
        add("engine, all workers, memory file",
            [](benchmark::State& s, const LiveTarget& l) { LiveEngine(s, l, {.byId = false}); });
        add("engine, one worker, memory file", [](benchmark::State& s, const LiveTarget& l) {
            LiveEngine(s, l, {.workers = 1, .byId = false});
        });
        add("engine, all workers, title per read",
            [](benchmark::State& s, const LiveTarget& l) { LiveEngine(s, l, {.title = true}); });
        add("raw process_vm_readv, 256 KiB, one reader",
            [](benchmark::State& s, const LiveTarget& l) { LiveRawRead(s, l, 256 << 10); });
        add("raw pread of /proc/PID/mem, 256 KiB, one reader",
            [](benchmark::State& s, const LiveTarget& l) { LiveRawPread(s, l, 256 << 10); });
        add("raw process_vm_readv, 256 KiB, two readers",
            [](benchmark::State& s, const LiveTarget& l) { LiveTwoReaders(s, l, true); });
        add("raw pread of /proc/PID/mem, 256 KiB, two readers",
            [](benchmark::State& s, const LiveTarget& l) { LiveTwoReaders(s, l, false); });
        add("raw process_vm_readv, 256 KiB, two readers + bare pass",
            [](benchmark::State& s, const LiveTarget& l) {
                LiveTwoReaders(s, l, true, AfterRead::BarePass);
            });
        add("raw process_vm_readv, 256 KiB, two readers + finder",
            [](benchmark::State& s, const LiveTarget& l) {
                LiveTwoReaders(s, l, true, AfterRead::Finder);
            });
    }
    timed("live/engine, all workers, 512 KiB reads",
          [](benchmark::State& s) { LiveEngine(s, *gLive, {.readSpan = 512 << 10}); });
    timed("live/engine, all workers, 1 MiB reads",
          [](benchmark::State& s) { LiveEngine(s, *gLive, {.readSpan = 1 << 20}); });
    timed("live/engine, all workers, 128 KiB reads",
          [](benchmark::State& s) { LiveEngine(s, *gLive, {.readSpan = 128 << 10}); });
    timed("live/engine, one worker, 64 KiB reads",
          [](benchmark::State& s) { LiveEngine(s, *gLive, {.readSpan = 64 << 10, .workers = 1}); });
    timed("live/engine, one worker, 1 MiB reads",
          [](benchmark::State& s) { LiveEngine(s, *gLive, {.readSpan = 1 << 20, .workers = 1}); });
    timed("live/engine, one worker, 4 KiB reads",
          [](benchmark::State& s) { LiveEngine(s, *gLive, {.readSpan = 4 << 10, .workers = 1}); });
    timed("live/raw process_vm_readv, 64 KiB, one reader",
          [](benchmark::State& s) { LiveRawRead(s, *gLive, 64 << 10); });
    timed("live/floor: 4 KiB reads + memmem", LiveMemmemFloor);
    live("live/reference, page by page", LiveReference)->Iterations(1);
    if (::access("/usr/bin/gdb", X_OK) == 0) {
        live("live/gdb find (target stopped)", LiveGdbFind)->Iterations(1);
    }
    if (::access("/usr/bin/scanmem", X_OK) == 0) {
        live("live/scanmem (whole process)", LiveScanmem)->Iterations(1);
    }
    using Method = search::PatternFinder::Method;
    benchmark::RegisterBenchmark("search/engine's finder", FinderOnly, Method::Best);
    benchmark::RegisterBenchmark("search/engine's finder, AVX2", FinderOnly, Method::Avx2);
    benchmark::RegisterBenchmark("search/engine's finder, SSE2", FinderOnly, Method::Sse2);
    benchmark::RegisterBenchmark("search/engine's finder, portable", FinderOnly, Method::Portable);
    benchmark::RegisterBenchmark("search/memmem", MemmemOnly);
    const auto simulated = [](const char* name, auto function) {
        return benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    simulated("simulated/engine", [](benchmark::State& s) {
        SimulatedRun(
            s, [](auto&&... arguments) { return search::RangeSearchFirstPass(arguments...); });
    });
    simulated("simulated/reference, page by page", [](benchmark::State& s) {
        SimulatedRun(s, [](auto&&... arguments) {
            return search::reference::RangeSearchFirstPass(arguments...);
        });
    });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Before anything else is allocated: the children start from a small copy.
    LiveTarget live(kLiveBase, LiveSize(), ViewWidth::Bits32);
    LiveTarget high(kHighBase, LiveSize(), ViewWidth::Bits64);
    if (live.pid() == 0 || high.pid() == 0) {
        std::fprintf(stderr, "cannot start the live targets at %#" PRIx64 " and %#" PRIx64 "\n",
                     kLiveBase, kHighBase);
        return 1;
    }
    gLive = &live;
    gHigh = &high;
    Register();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    gLive = nullptr;
    gHigh = nullptr;
    return 0;
}
