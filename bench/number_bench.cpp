// The number searches' passes side by side with what bounds them, on a live
// child holding 1 GiB of random bytes above 4 GiB (KOVA_BENCH_MIB for another
// size), searched in the 64-bit view for 4-byte numbers at aligned
// positions, the stores' files in /var/tmp:
//
// - first/: a first pass for a value the child holds ten times, and one for
//   a range of values from it, against the range search of its four bytes
//   over the same memory, the raw reads and the raw reads with a plain
//   comparison of every aligned word;
// - any/: "?" against the raw reads plus writing what they read to files
//   in the stores' folder (one a reader, as each worker keeps its own
//   store), with the bench's peak resident memory;
// - increased/: "+" over a "?" snapshot after the child added 1 to every
//   32-bit word, on every core and on 8 workers, each with its peak
//   resident memory, against the raw reads plus reading a snapshot file,
//   and those with a plain comparison and the new files' writes;
// - scattered/: "=" over the results of a value the child holds every
//   1024 bytes, with the read calls and system calls it makes, against raw
//   reads of the same pages whole, of the values 1024 to a call, and of one
//   value a call through the memory file;
// - scanmem: where installed, the same scans by scanmem, stage by stage,
//   with its peak resident memory (it tries every byte, not aligned words).
//
// The raw references run one reader a core, as the passes run one worker
// a core. After the runs a table gives each row's median and range over
// the repetitions, its ratio to the group's yardstick, and the goals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/live_child.h"
#include "bench/measure.h"
#include "bench/run_quietly.h"
#include "core/number_expression.h"
#include "search/number_passes.h"
#include "search/scan_engine.h"
#include "search/share_plan.h"
#include "target/forwarding_process_api.h"
#include "target/linux_process_api.h"
#include "tests/support/files.h"

namespace {

using namespace kova;

constexpr Address kBase = 0x500000000000;
const AddressSpace kSpace(ViewWidth::Bits64, {0x10000, 0x7FFFFFFFEFFF});
const char* const kStoreFolder = "/var/tmp";
constexpr std::size_t kPiece = 256 << 10;

// Planted ten times, apart; random words equal to it count too.
constexpr std::uint32_t kNeedle = 0x4B4F5641;
constexpr int kNeedleCopies = 10;
// Planted every 1024 bytes: a million results scattered four to a page.
constexpr std::uint32_t kMarker = 0x13579BDF;
constexpr std::uint32_t kMarkerStride = 1024;
constexpr std::uint32_t kMarkerOffset = 512;
// The width of the range the first pass of "N..M" looks for, from the
// needle on: a few thousand random words fall in it.
constexpr std::uint32_t kRangeWidth = 0xFFFF;
// The child's increments the checks can follow.
constexpr std::uint32_t kMaxBumps = 64;

std::uint32_t TargetSize() {
    const char* text = std::getenv("KOVA_BENCH_MIB");
    const unsigned long mib = text != nullptr ? std::strtoul(text, nullptr, 10) : 1024;
    return static_cast<std::uint32_t>(std::clamp(mib, 16ul, 2048ul) << 20);
}

// --- the child's bytes ---

std::vector<std::uint64_t> NeedleOffsets(std::uint32_t size) {
    std::vector<std::uint64_t> offsets;
    for (int i = 0; i < kNeedleCopies; ++i) {
        offsets.push_back(PageOf(std::uint64_t{size} / kNeedleCopies * i) + 64 + 8 * i);
    }
    return offsets;
}

// Every aligned word of the child's bytes as set up, ascending: random, but
// for the needles and the markers.
template <typename Visit>
void ForEachWord(std::uint32_t size, Visit visit) {
    const std::vector<std::uint64_t> needles = NeedleOffsets(size);
    std::size_t next = 0;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t at = 0; at + 8 <= size; at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::uint64_t half = 0; half < 2; ++half) {
            const std::uint64_t offset = at + 4 * half;
            auto word = static_cast<std::uint32_t>(state >> (32 * half));
            if (next < needles.size() && needles[next] == offset) {
                word = kNeedle;
                ++next;
            } else if (offset % kMarkerStride == kMarkerOffset) {
                word = kMarker;
            }
            visit(offset, word);
        }
    }
}

// The child's side: its words, and where it says an increment is done.
std::uint32_t* gWords = nullptr;
std::size_t gWordCount = 0;
char gBumpFifo[PATH_MAX] = {};

// Adds 1 to every word, then says so through the fifo; only memory and
// async-signal-safe calls.
void OnBump(int) {
    const int saved = errno;
    for (std::size_t i = 0; i < gWordCount; ++i) {
        gWords[i] += 1;
    }
    const int fifo = ::open(gBumpFifo, O_WRONLY | O_CLOEXEC);
    if (fifo >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(fifo, "\n", 1);
        ::close(fifo);
    }
    errno = saved;
}

bool SetUpChild(std::uint32_t size, const std::string& fifo) {
    std::uint8_t* bytes = bench::MapAt(kBase, size);
    if (bytes == nullptr || fifo.size() >= sizeof gBumpFifo) {
        return false;
    }
    ForEachWord(size, [bytes](std::uint64_t offset, std::uint32_t word) {
        std::memcpy(bytes + offset, &word, 4);
    });
    gWords = reinterpret_cast<std::uint32_t*>(bytes);
    gWordCount = size / 4;
    std::memcpy(gBumpFifo, fifo.c_str(), fifo.size() + 1);
    struct sigaction bump {};
    bump.sa_handler = OnBump;
    // The child's wait for its input goes on after an increment.
    bump.sa_flags = SA_RESTART;
    return ::sigaction(SIGUSR1, &bump, nullptr) == 0;
}

// What the child holds, counted by the bench from the same bytes: where the
// needle is, how many markers, and how many words an increment after k
// others turns from the largest int32 to the smallest.
struct Expected {
    std::vector<Address> needles;
    std::uint64_t markers = 0;
    std::uint64_t inRange = 0;  // from the needle to kRangeWidth above it
    std::array<std::uint64_t, kMaxBumps> wrapping{};

    explicit Expected(std::uint32_t size) {
        ForEachWord(size, [this](std::uint64_t offset, std::uint32_t word) {
            if (word == kNeedle) {
                needles.push_back(kBase + offset);
            }
            markers += word == kMarker ? 1 : 0;
            inRange += word - kNeedle <= kRangeWidth ? 1 : 0;
            const std::uint32_t belowMax = 0x7FFFFFFFu - word;
            if (belowMax < kMaxBumps) {
                ++wrapping[belowMax];
            }
        });
    }
};

class Target {
  public:
    Target(std::uint32_t size, const std::filesystem::path& fifo)
        : size_(size),
          fifo_(fifo),
          child_([size, name = fifo.string()] { return SetUpChild(size, name); }) {}

    pid_t pid() const { return child_.pid(); }
    std::uint32_t size() const { return size_; }
    AddressRange range() const { return {kBase, kBase + size_ - 1}; }
    std::uint64_t positions() const { return size_ / 4; }
    const std::filesystem::path& fifo() const { return fifo_; }

    // How many increments the child made, read from its first needle.
    std::uint32_t Bumps() const {
        std::uint32_t word = 0;
        const iovec local{&word, 4};
        const iovec remote{reinterpret_cast<void*>(kBase + NeedleOffsets(size_).front()), 4};
        return ::process_vm_readv(pid(), &local, 1, &remote, 1, 0) == 4 ? word - kNeedle : 0;
    }

    // Has the child add 1 to every word and waits until it has; false when
    // it does not say so within a minute, rather than hang the bench.
    bool Bump() const {
        // Open before the signal, without waiting for the writer: the child's
        // open then finds its reader at once.
        const int fifo = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) {
            return false;
        }
        pollfd told{fifo, POLLIN, 0};
        char done = 0;
        const bool bumped = ::kill(pid(), SIGUSR1) == 0 && ::poll(&told, 1, 60'000) == 1 &&
                            ::read(fifo, &done, 1) == 1;
        ::close(fifo);
        return bumped;
    }

  private:
    std::uint32_t size_;
    std::filesystem::path fifo_;
    bench::LiveChild child_;
};

Target* gTarget = nullptr;
const Expected* gExpected = nullptr;

// --- measuring helpers ---

std::optional<NumberExpression> Expression(const std::string& text) {
    return ParseNumberExpression(text, NumberFormat{});
}

std::string Decimal(std::uint32_t word) {
    return std::to_string(static_cast<std::int32_t>(word));
}

search::StoreSettings Stores() {
    search::StoreSettings settings;
    settings.folder = kStoreFolder;
    return settings;
}

// The bench's peak resident memory, and what was resident before it.
void ReportPeak(const bench::PeakWatch& peak, benchmark::State& state) {
    state.counters["rss_before_MiB"] = peak.Before();
    state.counters["peak_rss_MiB"] = peak.Peak();
}

// Entries of one system call by this process and the threads it starts
// while the count is open, from the kernel's trace point; none where the
// kernel does not let this process count them.
class SyscallCount {
  public:
    explicit SyscallCount(const std::string& call) {
        for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream idFile(std::string(root) + "/events/syscalls/sys_enter_" + call + "/id");
            std::uint64_t id = 0;
            if (!(idFile >> id)) {
                continue;
            }
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = id;
            attr.inherit = 1;
            fd_ = static_cast<int>(
                ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
            break;
        }
    }
    ~SyscallCount() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SyscallCount(const SyscallCount&) = delete;
    SyscallCount& operator=(const SyscallCount&) = delete;

    std::optional<std::uint64_t> Now() const {
        std::uint64_t count = 0;
        if (fd_ < 0 || ::read(fd_, &count, sizeof count) != sizeof count) {
            return std::nullopt;
        }
        return count;
    }

  private:
    int fd_ = -1;
};

// The calls of the two system calls the passes read the target with since
// this object was made, as counters.
class ReadCalls {
  public:
    ReadCalls() : start_{byId_.Now(), byFile_.Now()} {}

    void Report(benchmark::State& state) const {
        const auto since = [&](const SyscallCount& count, std::optional<std::uint64_t> start) {
            const std::optional<std::uint64_t> now = count.Now();
            return now && start ? static_cast<double>(*now - *start) : -1.0;
        };
        state.counters["process_vm_readv"] = since(byId_, start_[0]);
        state.counters["pread"] = since(byFile_, start_[1]);
    }

  private:
    SyscallCount byId_{"process_vm_readv"};
    SyscallCount byFile_{"pread64"};
    std::array<std::optional<std::uint64_t>, 2> start_;
};

// The process-access calls a pass makes, each passed on as it is.
class CountingApi final : public target::ForwardingProcessApi {
  public:
    explicit CountingApi(target::ProcessApi& inner) : ForwardingProcessApi(inner), inner_(inner) {}

    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        reads_.fetch_add(1, std::memory_order_relaxed);
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }
    std::size_t ReadScattered(target::HANDLE process, std::span<const target::ReadPiece> pieces,
                              std::span<std::uint8_t> destination,
                              std::span<std::uint8_t> whole) override {
        scattered_.fetch_add(1, std::memory_order_relaxed);
        return inner_.ReadScattered(process, pieces, destination, whole);
    }

    void Report(benchmark::State& state) const {
        state.counters["api_reads"] = static_cast<double>(reads_.load());
        state.counters["api_scattered"] = static_cast<double>(scattered_.load());
    }

  private:
    target::ProcessApi& inner_;
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<std::uint64_t> scattered_{0};
};

void Fail(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
}

// Runs once(false) in the timed loop, then once(true) with the system calls
// counted: counting them takes time of its own.
template <typename Once>
void TimeThenCount(benchmark::State& state, Once once) {
    for (auto _ : state) {
        once(false);
    }
    const ReadCalls calls;
    once(true);
    calls.Report(state);
}

// --- raw references: one reader a core, each on its share, in 256 KiB pieces ---

using Buffer = std::unique_ptr<std::uint8_t, decltype(&std::free)>;

Buffer PieceBuffer() {
    return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(64, kPiece)), &std::free);
}

unsigned Readers() {
    return search::AvailableWorkers();
}

// Runs work(from, to) on each reader's share of the target's bytes at once.
template <typename Work>
void OnReaders(Work work) {
    const unsigned readers = Readers();
    const std::uint64_t share = std::uint64_t{gTarget->size()} / readers / kPiece * kPiece;
    std::vector<std::jthread> others;
    for (unsigned k = 1; k < readers; ++k) {
        others.emplace_back(work, kBase + share * k,
                            k + 1 == readers ? kBase + gTarget->size() : kBase + share * (k + 1));
    }
    work(kBase, kBase + share);
}

void ReadRawPiece(Address at, std::uint8_t* buffer) {
    const iovec local{buffer, kPiece};
    const iovec remote{reinterpret_cast<void*>(at), kPiece};
    benchmark::DoNotOptimize(::process_vm_readv(gTarget->pid(), &local, 1, &remote, 1, 0));
}

// Writes back to the disk what earlier work left dirty, before a timing:
// the kernel slows writers down while much is dirty, so a run that follows
// a gigabyte's write would pay for it. As a user's second pass finds its
// snapshot, seconds after the first.
void WriteBack() {
    ::sync();
}

int TempFile() {
    return ::open(kStoreFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

void CheckedPwrite(int fd, const std::uint8_t* bytes, std::uint64_t offset,
                   std::atomic<bool>& failed) {
    if (::pwrite(fd, bytes, kPiece, static_cast<off_t>(offset)) != static_cast<ssize_t>(kPiece)) {
        failed = true;
    }
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(gTarget->size()) * state.iterations());
}

// What the readers do with each piece.
enum class Then {
    Nothing,
    CountNeedles,  // compare every aligned word with a number
    Write,         // write the piece to the reader's fresh file, as "?" keeps it
};

void RawReads(benchmark::State& state, Then then) {
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> found{0};
    const std::uint32_t needle = kNeedle + gTarget->Bumps();
    WriteBack();
    for (auto _ : state) {
        OnReaders([&](Address from, Address to) {
            // A file a reader, as each worker of a pass keeps its own store.
            const int out = then == Then::Write ? TempFile() : -1;
            if (then == Then::Write && out < 0) {
                failed = true;
            }
            const Buffer buffer = PieceBuffer();
            std::uint64_t count = 0;
            for (Address at = from; at < to; at += kPiece) {
                ReadRawPiece(at, buffer.get());
                if (then == Then::CountNeedles) {
                    // 32-bit sums, so the loop compiles to vector compares.
                    const auto* words = reinterpret_cast<const std::uint32_t*>(buffer.get());
                    std::uint32_t inPiece = 0;
                    for (std::size_t i = 0; i < kPiece / 4; ++i) {
                        inPiece += words[i] == needle ? 1 : 0;
                    }
                    count += inPiece;
                } else if (then == Then::Write && out >= 0) {
                    CheckedPwrite(out, buffer.get(), at - from, failed);
                }
            }
            found += count;
            if (out >= 0) {
                ::close(out);
            }
        });
    }
    if (failed) {
        Fail(state, "cannot write the file");
    }
    if (then == Then::CountNeedles &&
        found.load() != gExpected->needles.size() * state.iterations()) {
        Fail(state, "wrong count");
    }
    SetBytes(state);
}

// The target's bytes in a fresh file, as a snapshot to compare with.
int WriteSnapshotFile() {
    const int file = TempFile();
    std::atomic<bool> failed{file < 0};
    OnReaders([&](Address from, Address to) {
        const Buffer buffer = PieceBuffer();
        for (Address at = from; at < to && !failed; at += kPiece) {
            ReadRawPiece(at, buffer.get());
            CheckedPwrite(file, buffer.get(), at - kBase, failed);
        }
    });
    if (failed && file >= 0) {
        ::close(file);
    }
    return failed ? -1 : file;
}

// The reads "+" must make over a snapshot: the target's bytes and the
// snapshot's; with keep, also the comparison of every aligned word and the
// write of a new file holding the target's bytes.
void RawSnapshotReads(benchmark::State& state, bool keep) {
    const int snapshot = WriteSnapshotFile();
    if (snapshot < 0) {
        Fail(state, "cannot write the snapshot");
        return;
    }
    if (!gTarget->Bump()) {
        ::close(snapshot);
        Fail(state, "the child did not add");
        return;
    }
    WriteBack();
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> increased{0};
    for (auto _ : state) {
        OnReaders([&](Address from, Address to) {
            const int out = keep ? TempFile() : -1;
            const Buffer now = PieceBuffer();
            const Buffer before = PieceBuffer();
            std::uint64_t count = 0;
            for (Address at = from; at < to; at += kPiece) {
                ReadRawPiece(at, now.get());
                if (::pread(snapshot, before.get(), kPiece, static_cast<off_t>(at - kBase)) !=
                    static_cast<ssize_t>(kPiece)) {
                    failed = true;
                }
                if (!keep) {
                    continue;
                }
                const auto* a = reinterpret_cast<const std::int32_t*>(now.get());
                const auto* b = reinterpret_cast<const std::int32_t*>(before.get());
                std::uint32_t inPiece = 0;
                for (std::size_t i = 0; i < kPiece / 4; ++i) {
                    inPiece += a[i] > b[i] ? 1 : 0;
                }
                count += inPiece;
                if (out < 0) {
                    failed = true;
                } else {
                    CheckedPwrite(out, now.get(), at - from, failed);
                }
            }
            increased += count;
            if (out >= 0) {
                ::close(out);
            }
        });
    }
    ::close(snapshot);
    if (failed) {
        Fail(state, "a file failed");
    }
    if (keep && increased.load() == 0) {
        Fail(state, "nothing increased");
    }
    SetBytes(state);
}

// The values the scattered refine reads, one a marker's place.
std::vector<Address> MarkerAddresses() {
    std::vector<Address> addresses;
    for (Address at = kBase + kMarkerOffset; at < kBase + gTarget->size(); at += kMarkerStride) {
        addresses.push_back(at);
    }
    return addresses;
}

// The markers' values read many to a call (process_vm_readv's most
// pieces, IOV_MAX), or one to a pread of the memory file.
void RawScattered(benchmark::State& state, bool byId) {
    const std::vector<Address> addresses = MarkerAddresses();
    const std::string path = "/proc/" + std::to_string(gTarget->pid()) + "/mem";
    const int mem = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        Fail(state, "cannot open the memory file");
        return;
    }
    constexpr std::size_t kBatch = IOV_MAX;
    std::atomic<std::uint64_t> markers{0};
    const std::uint32_t marker = kMarker + gTarget->Bumps();
    TimeThenCount(state, [&](bool) {
        const unsigned readers = Readers();
        const auto work = [&](std::size_t from, std::size_t to) {
            std::vector<std::uint32_t> values(kBatch);
            std::vector<iovec> remote(kBatch);
            std::uint64_t count = 0;
            for (std::size_t i = from; i < to; i += kBatch) {
                const std::size_t n = std::min(kBatch, to - i);
                if (byId) {
                    for (std::size_t k = 0; k < n; ++k) {
                        remote[k] = {reinterpret_cast<void*>(addresses[i + k]), 4};
                    }
                    const iovec local{values.data(), n * 4};
                    benchmark::DoNotOptimize(
                        ::process_vm_readv(gTarget->pid(), &local, 1, remote.data(), n, 0));
                } else {
                    for (std::size_t k = 0; k < n; ++k) {
                        benchmark::DoNotOptimize(
                            ::pread(mem, &values[k], 4, static_cast<off_t>(addresses[i + k])));
                    }
                }
                count += static_cast<std::uint64_t>(std::count(
                    values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), marker));
            }
            markers += count;
        };
        std::vector<std::jthread> others;
        for (unsigned k = 1; k < readers; ++k) {
            others.emplace_back(work, addresses.size() * k / readers,
                                addresses.size() * (k + 1) / readers);
        }
        work(0, addresses.size() / readers);
    });
    ::close(mem);
    if (markers.load() != addresses.size() * (state.iterations() + 1)) {
        Fail(state, "wrong count");
    }
    state.counters["results"] = static_cast<double>(addresses.size());
}

// The same pages whole: every page holds markers here.
void RawScatteredPages(benchmark::State& state) {
    TimeThenCount(state, [](bool) {
        OnReaders([](Address from, Address to) {
            const Buffer buffer = PieceBuffer();
            for (Address at = from; at < to; at += kPiece) {
                ReadRawPiece(at, buffer.get());
            }
        });
    });
    SetBytes(state);
}

// --- the passes ---

std::uint64_t Count(const search::NumberPass& pass) {
    return pass.store ? pass.store->size() : 0;
}

bool Done(const search::NumberPass& pass) {
    return pass.outcome == search::NumberPass::Outcome::Done && pass.store;
}

void FirstPassNeedle(benchmark::State& state, unsigned workers) {
    target::LinuxProcessApi api;
    const auto expression = Expression(Decimal(kNeedle + gTarget->Bumps()));
    search::ScanSettings scan;
    scan.workers = workers;
    search::NumberPass pass;
    const bench::PeakWatch peak;
    for (auto _ : state) {
        pass = {};  // the last pass's files go first, as a raw reference closes its own
        pass = search::NumberFirstPass(api, static_cast<ProcessId>(gTarget->pid()), kSpace,
                                       gTarget->range(), *expression, false, scan, Stores());
    }
    ReportPeak(peak, state);
    std::vector<Address> found;
    if (Done(pass)) {
        for (const search::NumberResult& result : pass.store->First(1000)) {
            found.push_back(result.address);
        }
    }
    if (found != gExpected->needles) {
        Fail(state, "wrong results");
    }
    state.counters["results"] = static_cast<double>(found.size());
    SetBytes(state);
}

// "N..M" from the needle on: every value tested by the compiled comparison,
// as the operators other than an integer's "N" are.
void FirstPassRange(benchmark::State& state) {
    target::LinuxProcessApi api;
    const std::uint32_t from = kNeedle + gTarget->Bumps();
    const auto expression = Expression(Decimal(from) + ".." + Decimal(from + kRangeWidth));
    search::NumberPass pass;
    const bench::PeakWatch peak;
    for (auto _ : state) {
        pass = {};  // the last pass's files go first, as a raw reference closes its own
        pass = search::NumberFirstPass(api, static_cast<ProcessId>(gTarget->pid()), kSpace,
                                       gTarget->range(), *expression, false, {}, Stores());
    }
    ReportPeak(peak, state);
    if (!Done(pass) || Count(pass) != gExpected->inRange) {
        Fail(state, "wrong results");
    }
    state.counters["results"] = static_cast<double>(Count(pass));
    SetBytes(state);
}

void RangeSearchNeedle(benchmark::State& state) {
    target::LinuxProcessApi api;
    const std::uint32_t needle = kNeedle + gTarget->Bumps();
    std::array<std::uint8_t, 4> pattern{};
    std::memcpy(pattern.data(), &needle, 4);
    search::RangeSearchResult result;
    for (auto _ : state) {
        result = search::RangeSearchFirstPass(api, static_cast<ProcessId>(gTarget->pid()), kSpace,
                                              gTarget->range(), pattern, nullptr);
    }
    std::vector<Address> aligned;
    for (const Address address : result.results) {
        if (address % 4 == 0) {
            aligned.push_back(address);
        }
    }
    if (aligned != gExpected->needles) {
        Fail(state, "wrong results");
    }
    state.counters["results"] = static_cast<double>(result.results.size());
    SetBytes(state);
}

search::NumberPass AnyPass(target::ProcessApi& api) {
    return search::NumberFirstPass(api, static_cast<ProcessId>(gTarget->pid()), kSpace,
                                   gTarget->range(), *Expression("?"), false, {}, Stores());
}

void FirstPassAny(benchmark::State& state) {
    target::LinuxProcessApi api;
    search::NumberPass pass;
    WriteBack();
    const bench::PeakWatch peak;
    for (auto _ : state) {
        pass = {};  // the last pass's files go first, as a raw reference closes its own
        pass = AnyPass(api);
    }
    ReportPeak(peak, state);
    if (!Done(pass) || Count(pass) != gTarget->positions()) {
        Fail(state, "wrong results");
    }
    state.counters["results"] = static_cast<double>(Count(pass));
    SetBytes(state);
}

void RefineIncreased(benchmark::State& state, unsigned workers) {
    target::LinuxProcessApi api;
    const std::uint32_t bumps = gTarget->Bumps();
    const search::NumberPass snapshot = AnyPass(api);
    if (!Done(snapshot) || bumps >= kMaxBumps || !gTarget->Bump()) {
        Fail(state, "no snapshot, or the child did not add");
        return;
    }
    WriteBack();
    const auto increased = Expression("+");
    search::ScanSettings scan;
    scan.workers = workers;
    search::NumberPass pass;
    const bench::PeakWatch peak;
    for (auto _ : state) {
        pass = {};  // the last pass's files go first, as a raw reference closes its own
        pass = search::NumberRefinePass(api, static_cast<ProcessId>(gTarget->pid()), kSpace,
                                        *snapshot.store, *increased, scan, Stores());
    }
    ReportPeak(peak, state);
    if (!Done(pass) || Count(pass) != gTarget->positions() - gExpected->wrapping[bumps]) {
        Fail(state, "wrong results");
    }
    state.counters["results"] = static_cast<double>(Count(pass));
    SetBytes(state);
}

search::NumberPass MarkerPass(target::ProcessApi& api) {
    return search::NumberFirstPass(
        api, static_cast<ProcessId>(gTarget->pid()), kSpace, gTarget->range(),
        *Expression(Decimal(kMarker + gTarget->Bumps())), false, {}, Stores());
}

void FirstPassMarker(benchmark::State& state) {
    target::LinuxProcessApi api;
    search::NumberPass pass;
    const bench::PeakWatch peak;
    for (auto _ : state) {
        pass = {};  // the last pass's files go first, as a raw reference closes its own
        pass = MarkerPass(api);
    }
    ReportPeak(peak, state);
    if (!Done(pass) || Count(pass) != gExpected->markers) {
        Fail(state, "wrong results");
    }
    state.counters["results"] = static_cast<double>(Count(pass));
    SetBytes(state);
}

void RefineScattered(benchmark::State& state) {
    target::LinuxProcessApi direct;
    const search::NumberPass first = MarkerPass(direct);
    if (!Done(first) || Count(first) != gExpected->markers) {
        Fail(state, "the first pass failed");
        return;
    }
    const auto unchanged = Expression("=");
    CountingApi counting(direct);
    search::NumberPass pass;
    const bench::PeakWatch peak;
    TimeThenCount(state, [&](bool counted) {
        pass = {};  // the last pass's files go first, as a raw reference closes its own
        pass = search::NumberRefinePass(
            counted ? static_cast<target::ProcessApi&>(counting) : direct,
            static_cast<ProcessId>(gTarget->pid()), kSpace, *first.store, *unchanged, {}, Stores());
    });
    counting.Report(state);
    ReportPeak(peak, state);
    if (!Done(pass) || Count(pass) != gExpected->markers) {
        Fail(state, "wrong results");
    }
    state.counters["results"] = static_cast<double>(Count(pass));
}

// --- scanmem ---

struct PeerRun {
    bool ok = false;
    double peakMiB = 0;
    std::vector<double> marks;           // seconds, one a mark
    std::vector<std::uint64_t> matches;  // after each scan
};

// Runs scanmem on the child with the commands, each stage between two marks
// (a shell command writing the time), its output kept for the match counts.
PeerRun RunScanmem(const std::vector<std::string>& stages) {
    const test::TempDir folder("kova-numbench-");
    const std::string marks = (folder / "marks").string();
    const std::string output = (folder / "output").string();
    std::string commands = "option scan_data_type int32;reset";
    const std::string mark = ";shell date +%s%N >> " + marks;
    commands += mark;
    for (const std::string& stage : stages) {
        commands += ";" + stage + mark;
    }
    commands += ";exit";
    const bench::RunResult ran = bench::RunQuietly(
        {"/usr/bin/scanmem", "-p", std::to_string(gTarget->pid()), "-c", commands}, output);
    PeerRun run;
    if (!ran.ok) {
        return run;
    }
    run.ok = true;
    run.peakMiB = ran.peakMiB;
    std::ifstream marksFile(marks);
    for (std::uint64_t ns = 0; marksFile >> ns;) {
        run.marks.push_back(static_cast<double>(ns) / 1e9);
    }
    std::ifstream outputFile(output);
    const std::string said = "we currently have ";
    for (std::string line; std::getline(outputFile, line);) {
        const std::size_t at = line.find(said);
        if (at != std::string::npos) {
            run.matches.push_back(std::strtoull(line.c_str() + at + said.size(), nullptr, 10));
        }
    }
    return run;
}

// A stage of a scanmem run: a row of the table, named by its group.
struct Stage {
    std::string command;
    std::string row;              // empty: not shown (the child's increment)
    std::uint64_t fewestMatches;  // a scan that found fewer missed the target
};

void Scanmem(benchmark::State& state, const std::vector<Stage>& stages) {
    std::vector<std::string> commands;
    for (const Stage& stage : stages) {
        commands.push_back(stage.command);
    }
    PeerRun run;
    for (auto _ : state) {
        run = RunScanmem(commands);
        double shown = 0;
        for (std::size_t k = 0; k < stages.size() && k + 1 < run.marks.size(); ++k) {
            if (!stages[k].row.empty()) {
                shown += run.marks[k + 1] - run.marks[k];
            }
        }
        state.SetIterationTime(shown);
    }
    if (!run.ok || run.marks.size() != stages.size() + 1) {
        Fail(state, "scanmem failed");
        return;
    }
    std::size_t scan = 0;
    for (std::size_t k = 0; k < stages.size(); ++k) {
        if (stages[k].row.empty()) {
            continue;
        }
        const std::uint64_t matches = scan < run.matches.size() ? run.matches[scan] : 0;
        ++scan;
        if (matches < stages[k].fewestMatches) {
            Fail(state, "scanmem found too few: " + std::to_string(matches));
        }
        state.counters["stage:" + stages[k].row] = run.marks[k + 1] - run.marks[k];
        state.counters["matches:" + stages[k].row] = static_cast<double>(matches);
    }
    state.counters["peak_rss_MiB"] = run.peakMiB;
}

void ScanmemNeedle(benchmark::State& state) {
    Scanmem(state, {{Decimal(kNeedle + gTarget->Bumps()), "first/scanmem, int32 at every byte",
                     gExpected->needles.size()}});
}

void ScanmemSnapshot(benchmark::State& state) {
    // No ';' inside: scanmem splits its commands there.
    const std::string bump = "shell kill -USR1 " + std::to_string(gTarget->pid()) +
                             " && read x < " + gTarget->fifo().string();
    Scanmem(state, {{"snapshot", "any/scanmem snapshot", gTarget->size() - 3},
                    {bump, "", 0},
                    {"+", "increased/scanmem +, after its snapshot", gTarget->positions()}});
}

void ScanmemMarker(benchmark::State& state) {
    Scanmem(state, {{Decimal(kMarker + gTarget->Bumps()), "scattered/scanmem first scan",
                     gExpected->markers},
                    {"=", "scattered/scanmem =", gExpected->markers}});
}

// --- the table at the end ---

class TableReporter : public benchmark::ConsoleReporter {
  public:
    TableReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            Sample sample{run.real_accumulated_time / static_cast<double>(run.iterations), {}};
            for (const auto& [key, counter] : run.counters) {
                if (key.starts_with("stage:")) {
                    const std::string row = key.substr(6);
                    Sample stage{counter.value, {}};
                    stage.counters["peak_rss_MiB"] = run.counters.at("peak_rss_MiB").value;
                    stage.counters["results"] = run.counters.at("matches:" + row).value;
                    samples_[row].push_back(stage);
                } else if (!key.starts_with("matches:")) {
                    sample.counters[key] = counter.value;
                }
            }
            if (!name.starts_with("scanmem")) {
                samples_[name].push_back(sample);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\ncores: %u available to this process (%u in the machine); target: %u MiB; "
            "medians and ranges of each row's repetitions\n",
            search::AvailableWorkers(), std::thread::hardware_concurrency(), gTarget->size() >> 20);
        // The machine is shared: what else ran shows in its load.
        std::printf("load average at the start: %s; at the end: %s\n", startLoad_.c_str(),
                    LoadAverage().c_str());
        PrintGroup("first/", "first pass for a value held 10 times, 4 Bytes aligned",
                   "first/range search of its 4 bytes");
        PrintGroup("any/", "\"?\", 4 Bytes aligned", "any/raw reads + write to a file");
        PrintGroup("increased/", "\"+\" over the \"?\" snapshot, every position a result",
                   "increased/raw reads + snapshot file reads");
        PrintGroup("scattered/", "\"=\" over the results of a value held every 1024 bytes",
                   "scattered/raw reads of the same pages");
        std::printf("\ngoals (median over median):\n");
        Goal("first pass N / range search", "first/engine N", "first/range search of its 4 bytes",
             1.10);
        Goal("? / raw reads + write", "any/engine ?", "any/raw reads + write to a file", 1.25);
        PeakGoal("peak RSS of ?", "any/engine ?", 64);
        PeakGoal("peak RSS of +", "increased/engine +", 64);
        PeakGoal("peak RSS of +, 8 workers", "increased/engine +, 8 workers", 64);
        Goal("+ / raw reads + snapshot reads", "increased/engine +",
             "increased/raw reads + snapshot file reads", 1.25);
    }

  private:
    static std::string LoadAverage() {
        std::ifstream file("/proc/loadavg");
        std::string one, five, fifteen;
        file >> one >> five >> fifteen;
        return one + " " + five + " " + fifteen;
    }

    struct Sample {
        double seconds = 0;
        std::map<std::string, double> counters;
    };

    // The counters shown, each the median of a row's repetitions.
    struct Column {
        const char* counter;
        const char* title;
        int width;
        int decimals;
    };
    static constexpr std::array<Column, 7> kColumns = {{
        {"results", "results", 10, 0},
        {"rss_before_MiB", "RSS before", 10, 1},
        {"peak_rss_MiB", "peak MiB", 8, 1},
        {"process_vm_readv", "vm_readv", 9, 0},
        {"pread", "pread", 8, 0},
        {"api_reads", "api reads", 9, 0},
        {"api_scattered", "scattered", 9, 0},
    }};

    static double Median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::vector<double> Seconds(const std::string& row) const {
        std::vector<double> seconds;
        if (const auto found = samples_.find(row); found != samples_.end()) {
            for (const Sample& sample : found->second) {
                seconds.push_back(sample.seconds);
            }
        }
        return seconds;
    }

    // The median of a counter over a row's repetitions; negative: none.
    double CounterMedian(const std::vector<Sample>& samples, const std::string& key) const {
        std::vector<double> values;
        for (const Sample& sample : samples) {
            if (const auto found = sample.counters.find(key); found != sample.counters.end()) {
                values.push_back(found->second);
            }
        }
        return values.empty() ? -1 : Median(values);
    }

    void PrintGroup(const std::string& prefix, const char* title, const std::string& yardstick) {
        if (std::none_of(samples_.begin(), samples_.end(),
                         [&](const auto& row) { return row.first.starts_with(prefix); })) {
            return;
        }
        const double base = Median(Seconds(yardstick));
        std::printf("\n%s: ratio = median / median of %s\n", title, yardstick.c_str());
        std::printf("%-46s %9s %19s %6s", "", "ms", "range ms", "ratio");
        for (const Column& column : kColumns) {
            std::printf(" %*s", column.width, column.title);
        }
        std::printf("\n");
        for (const auto& [name, samples] : samples_) {
            if (!name.starts_with(prefix)) {
                continue;
            }
            const std::vector<double> seconds = Seconds(name);
            const auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
            const double median = Median(seconds);
            std::printf("%-46s %9.4g %9.4g-%-9.4g %6.2f", name.c_str() + prefix.size(),
                        median * 1e3, *low * 1e3, *high * 1e3, base > 0 ? median / base : 0);
            for (const Column& column : kColumns) {
                const double value = CounterMedian(samples, column.counter);
                if (value < 0) {
                    std::printf(" %*s", column.width, "-");
                } else {
                    std::printf(" %*.*f", column.width, column.decimals, value);
                }
            }
            std::printf("\n");
        }
    }

    void Goal(const char* what, const std::string& row, const std::string& yardstick,
              double most) const {
        const double a = Median(Seconds(row));
        const double b = Median(Seconds(yardstick));
        if (a <= 0 || b <= 0) {
            std::printf("  %-36s not measured\n", what);
            return;
        }
        std::printf("  %-36s %6.2f (goal <= %.2f): %s\n", what, a / b, most,
                    a / b <= most ? "met" : "missed");
    }

    void PeakGoal(const char* what, const std::string& row, double below) const {
        const auto found = samples_.find(row);
        if (found == samples_.end()) {
            std::printf("  %-36s not measured\n", what);
            return;
        }
        const double peak = CounterMedian(found->second, "peak_rss_MiB");
        std::printf("  %-36s %6.1f MiB, %.1f MiB of it resident before (goal < %.0f MiB): %s\n",
                    what, peak, CounterMedian(found->second, "rss_before_MiB"), below,
                    peak < below ? "met" : "missed");
    }

    std::map<std::string, std::vector<Sample>> samples_;
    const std::string startLoad_ = LoadAverage();
};

void Register() {
    using State = benchmark::State;
    struct Entry {
        const char* name;
        void (*run)(State&);
        int iterations;  // a repetition's
    };
    const Entry entries[] = {
        {"first/engine N", [](State& s) { FirstPassNeedle(s, search::kAllWorkers); }, 2},
        {"first/engine N, one worker", [](State& s) { FirstPassNeedle(s, 1); }, 2},
        {"first/engine N..M", FirstPassRange, 2},
        {"first/range search of its 4 bytes", RangeSearchNeedle, 8},
        {"first/raw reads", [](State& s) { RawReads(s, Then::Nothing); }, 8},
        {"first/raw reads + compare each aligned word",
         [](State& s) { RawReads(s, Then::CountNeedles); }, 8},
        {"any/engine ?", FirstPassAny, 3},
        {"any/raw reads + write to a file", [](State& s) { RawReads(s, Then::Write); }, 3},
        {"increased/engine +", [](State& s) { RefineIncreased(s, search::kAllWorkers); }, 2},
        {"increased/engine +, 8 workers", [](State& s) { RefineIncreased(s, 8); }, 2},
        {"increased/raw reads + snapshot file reads", [](State& s) { RawSnapshotReads(s, false); },
         3},
        {"increased/raw reads + snapshot reads + compare + write",
         [](State& s) { RawSnapshotReads(s, true); }, 3},
        {"scattered/engine first pass for the markers", FirstPassMarker, 2},
        {"scattered/engine =", RefineScattered, 2},
        {"scattered/raw reads of the same pages", RawScatteredPages, 8},
        {"scattered/raw process_vm_readv, 1024 values a call",
         [](State& s) { RawScattered(s, true); }, 8},
        {"scattered/raw pread of the memory file, one value a call",
         [](State& s) { RawScattered(s, false); }, 2},
    };
    for (const Entry& entry : entries) {
        benchmark::RegisterBenchmark(entry.name, entry.run)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(entry.iterations);
    }
    if (::access("/usr/bin/scanmem", X_OK) != 0) {
        return;
    }
    // Timed by their stages.
    const Entry peers[] = {{"scanmem/N", ScanmemNeedle, 1},
                           {"scanmem/snapshot, +", ScanmemSnapshot, 1},
                           {"scanmem/markers, =", ScanmemMarker, 1}};
    for (const Entry& entry : peers) {
        benchmark::RegisterBenchmark(entry.name, entry.run)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(entry.iterations);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const test::TempDir folder("kova-numbench-");
    const std::filesystem::path fifo = folder / "bumped";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        std::fprintf(stderr, "cannot make %s\n", fifo.c_str());
        return 1;
    }
    // Before anything else is allocated: the child starts from a small copy.
    Target target(TargetSize(), fifo);
    if (target.pid() == 0) {
        std::fprintf(stderr, "cannot start the target at %#" PRIx64 "\n", kBase);
        return 1;
    }
    const Expected expected(target.size());
    gTarget = &target;
    gExpected = &expected;
    Register();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    gTarget = nullptr;
    gExpected = nullptr;
    return 0;
}
