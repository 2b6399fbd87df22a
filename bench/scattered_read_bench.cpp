// Scattered reads of a live process against reading the same pages whole:
// what re-reading a search's results costs. The target is a child holding
// 256 MiB of pseudo-random bytes at 20000000 (KOVA_BENCH_MIB changes the
// size); the pieces are 4 bytes each, one every 256 bytes (a million over
// 256 MiB), every 4 KiB and every 64 KiB. Compared, for each spacing:
//
// - ReadScattered by process id, up to IOV_MAX pieces a process_vm_readv
//   call; also through the memory file alone, piece by piece, as with the
//   access service's descriptors;
// - ReadProcessMemory of the pages that hold the pieces, runs of adjacent
//   pages in reads of up to 256 KiB, each piece then copied out of them.
//
// Each run's result is checked against the child's bytes. "calls" counts
// the process_vm_readv calls of one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/live_child.h"
#include "target/linux_process_api.h"

namespace {

using namespace kova;

constexpr Address kBase = 0x20000000;
constexpr std::uint32_t kPieceSize = 4;
constexpr std::size_t kWholeRead = 256 << 10;

std::uint32_t TargetSize() {
    const char* text = std::getenv("KOVA_BENCH_MIB");
    const unsigned long mib = text != nullptr ? std::strtoul(text, nullptr, 10) : 256;
    return static_cast<std::uint32_t>(std::clamp(mib, 16ul, 1024ul) << 20);
}

// The child's byte at offset, without a copy of its memory here.
std::uint8_t ByteAt(std::uint64_t offset) {
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> 17);
}

bool MapTarget(std::uint32_t size) {
    std::uint8_t* bytes = bench::MapAt(kBase, size);
    if (bytes == nullptr) {
        return false;
    }
    for (std::uint64_t offset = 0; offset < size; ++offset) {
        bytes[offset] = ByteAt(offset);
    }
    return true;
}

std::uint32_t gPid = 0;
std::uint32_t gSize = 0;
const AddressSpace kSpace(ViewWidth::Bits32, {0x10000, 0xFFFFDFFF});

std::vector<target::ReadPiece> Pieces(std::uint32_t spacing) {
    std::vector<target::ReadPiece> pieces;
    for (std::uint64_t offset = 0; offset + kPieceSize <= gSize; offset += spacing) {
        pieces.push_back({kBase + offset, kPieceSize});
    }
    return pieces;
}

bool SameAsTarget(const std::vector<target::ReadPiece>& pieces,
                  const std::vector<std::uint8_t>& bytes) {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        for (std::uint32_t i = 0; i < kPieceSize; ++i) {
            if (bytes[k * kPieceSize + i] != ByteAt(pieces[k].address - kBase + i)) {
                return false;
            }
        }
    }
    return true;
}

void Finish(benchmark::State& state, const target::LinuxProcessApi& api, std::uint64_t callsBefore,
            std::size_t pieceCount, bool same) {
    if (!same) {
        state.SkipWithError("wrong bytes");
    }
    state.counters["pieces"] = static_cast<double>(pieceCount);
    state.counters["calls"] = static_cast<double>(api.ReadsById() - callsBefore) /
                              static_cast<double>(state.iterations());
}

void Scattered(benchmark::State& state, std::uint32_t spacing, bool byId) {
    const std::vector<target::ReadPiece> pieces = Pieces(spacing);
    std::vector<std::uint8_t> bytes(pieces.size() * kPieceSize);
    std::vector<std::uint8_t> whole(pieces.size());
    target::LinuxProcessApi api;
    api.SetBulkReadsById(byId);
    const target::HANDLE handle = api.OpenProcess(target::kAccessRead, gPid, kSpace);
    std::size_t read = 0;
    const std::uint64_t callsBefore = api.ReadsById();
    for (auto _ : state) {
        read = api.ReadScattered(handle, pieces, bytes, whole);
    }
    Finish(state, api, callsBefore, pieces.size(),
           read == pieces.size() && SameAsTarget(pieces, bytes));
    api.CloseHandle(handle);
}

// The pages holding the pieces, read whole in runs of adjacent pages, and
// the pieces copied out of them.
void WholePages(benchmark::State& state, std::uint32_t spacing) {
    const std::vector<target::ReadPiece> pieces = Pieces(spacing);
    std::vector<std::uint8_t> bytes(pieces.size() * kPieceSize);
    std::vector<std::uint8_t> buffer(kWholeRead);
    target::LinuxProcessApi api;
    const target::HANDLE handle = api.OpenProcess(target::kAccessRead, gPid, kSpace);
    bool complete = true;
    const std::uint64_t callsBefore = api.ReadsById();
    for (auto _ : state) {
        std::size_t k = 0;
        while (k < pieces.size()) {
            // One read from the first piece's page over the pages that hold the next pieces.
            const Address from = PageOf(pieces[k].address);
            std::size_t last = k;
            while (last + 1 < pieces.size() &&
                   pieces[last + 1].address + kPieceSize <= from + kWholeRead &&
                   PageOf(pieces[last + 1].address) <= PageOf(pieces[last].address) + kPageSize) {
                ++last;
            }
            const Address to = PageOf(pieces[last].address + kPieceSize - 1) + kPageSize;
            const std::span<std::uint8_t> run(buffer.data(), static_cast<std::size_t>(to - from));
            complete &= api.ReadProcessMemory(handle, from, run) == run.size();
            for (; k <= last; ++k) {
                std::memcpy(&bytes[k * kPieceSize], &buffer[pieces[k].address - from], kPieceSize);
            }
        }
    }
    Finish(state, api, callsBefore, pieces.size(), complete && SameAsTarget(pieces, bytes));
    api.CloseHandle(handle);
}

void Register() {
    const auto add = [](const std::string& name, auto function) {
        return benchmark::RegisterBenchmark(name.c_str(), function)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(1.0);
    };
    for (const std::uint32_t spacing : {256u, 4096u, 65536u}) {
        const std::string every =
            "every " + (spacing < 1024 ? std::to_string(spacing) + " B"
                                       : std::to_string(spacing >> 10) + " KiB");
        add("ReadScattered by id, " + every,
            [spacing](benchmark::State& s) { Scattered(s, spacing, true); });
        add("ReadScattered through the memory file, " + every,
            [spacing](benchmark::State& s) { Scattered(s, spacing, false); });
        add("ReadProcessMemory of their pages, " + every,
            [spacing](benchmark::State& s) { WholePages(s, spacing); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    gSize = TargetSize();
    // Before anything else is allocated: the child starts from a small copy.
    const bench::LiveChild target([] { return MapTarget(gSize); });
    if (target.pid() == 0) {
        std::fprintf(stderr, "cannot start the target with %u MiB at %#" PRIx64 "\n", gSize >> 20,
                     kBase);
        return 1;
    }
    gPid = static_cast<std::uint32_t>(target.pid());
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
