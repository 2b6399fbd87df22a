// Save To File and Load From File over a large range of a live process, side
// by side with the tools a user would otherwise reach for:
//
// - KOVA: edit::SaveSession::SaveTo and edit::LoadSession::LoadFrom through
//   LinuxProcessApi, 4 KiB pieces through one buffer;
// - dd between /proc/PID/mem and the file with 4 KiB blocks;
// - GDB's "dump binary memory" and "restore ... binary" (attaches, stops the
//   target, reads the whole range at once), where installed.
//
// The target is a child holding 256 MiB of pseudo-random bytes at 20000000
// (KOVA_BENCH_MIB changes the size). The tools take turns within each
// round, so drifting caches and clocks affect all of them alike; the table
// gives the median of KOVA_BENCH_ROUNDS rounds (default 5) after one round
// that is not counted. Loads alternate between the saved bytes and their
// complement so that every load changes the target, and every result is
// checked. Peak memory: the children's from wait4, KOVA's as the growth of
// this process's peak over its resident size just before each transfer
// (the peak is reset first), for the full range and for a 16 MiB one.
// All files go to one temporary directory, removed at the end.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/live_child.h"
#include "bench/run_quietly.h"
#include "core/range_text.h"
#include "edit/range_transfer.h"
#include "target/linux_process_api.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace kova;
using bench::RunQuietly;
using bench::RunResult;

constexpr std::uint32_t kBase = 0x20000000;
// The transfers run in the 32-bit view; its bounds do not matter to them.
constexpr AddressSpace kSpace(ViewWidth::Bits32, {0x10000, 0xFFFFDFFF});
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kSmallSize = 16u << 20;
const char* const kGdb = "/usr/bin/gdb";
const char* const kDd = "/usr/bin/dd";

std::uint32_t EnvNumber(const char* name, unsigned long fallback, unsigned long low,
                        unsigned long high) {
    const char* text = std::getenv(name);
    const unsigned long value = text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
    return static_cast<std::uint32_t>(std::clamp(value, low, high));
}

void FillRandom(std::uint8_t* bytes, std::size_t size) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes + i, &state, 8);
    }
}

// Maps size bytes at kBase, in the child, and fills them.
bool MapRandom(std::uint32_t size) {
    std::uint8_t* bytes = bench::MapAt(kBase, size);
    if (bytes == nullptr) {
        return false;
    }
    FillRandom(bytes, size);
    return true;
}

double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line of /proc/self/status in KiB, e.g. "VmHWM:".
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return -1;
}

// Resets this process's peak resident size to its current one.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// Compares a file with the target's bytes, piece by piece.
bool SameAsTarget(pid_t pid, const fs::path& file, std::uint32_t size) {
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<std::uint8_t> memory(kPiece);
    std::vector<std::uint8_t> bytes(kPiece);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool same = fs::file_size(file) == size;
    for (std::uint32_t at = 0; same && at < size; at += kPiece) {
        const std::size_t n = std::min<std::size_t>(kPiece, size - at);
        const iovec local{memory.data(), n};
        const iovec remote{reinterpret_cast<void*>(std::uintptr_t{kBase} + at), n};
        same = ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n) &&
               ::pread(fd, bytes.data(), n, at) == static_cast<ssize_t>(n) &&
               std::memcmp(memory.data(), bytes.data(), n) == 0;
    }
    ::close(fd);
    return same;
}

void WriteComplement(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < n; ++i) {
            piece[i] = static_cast<char>(~piece[i]);
        }
        out.write(piece.data(), static_cast<std::streamsize>(n));
    }
}

struct Tool {
    using Transfer = std::function<RunResult(const fs::path&)>;
    Tool(const char* n, Transfer s, Transfer l) : name(n), save(std::move(s)), load(std::move(l)) {}

    const char* name;
    Transfer save;
    Transfer load;
    std::vector<double> saveSeconds;
    std::vector<double> loadSeconds;
    double peakMiB = 0;
    std::string failure;
};

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main() {
    const std::uint32_t size = EnvNumber("KOVA_BENCH_MIB", 256, 16, 1024) << 20;
    const std::uint32_t rounds = EnvNumber("KOVA_BENCH_ROUNDS", 5, 1, 50);
    // Before anything else is allocated: the child starts from a small copy.
    const bench::LiveChild target([size] { return MapRandom(size); });
    if (target.pid() == 0) {
        std::fprintf(stderr, "cannot start the target with %u MiB at %#x\n", size >> 20, kBase);
        return 1;
    }
    std::optional<test::TempDir> made;
    try {
        made.emplace("kova-transfer-");
    } catch (const std::exception&) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    const test::TempDir& dir = *made;
    const pid_t pid = target.pid();
    const auto pidText = std::to_string(pid);
    const AddressRange range{kBase, kBase + size - 1};
    target::LinuxProcessApi api;

    long kovaGrowthKiB = 0;
    long kovaPeakKiB = 0;
    // KOVA's memory during one transfer: peak over the size just before.
    const auto measured = [&](const std::function<void()>& transfer) {
        const bool reset = ResetPeak();
        const long before = StatusKiB("VmRSS:");
        transfer();
        const long peak = StatusKiB("VmHWM:");
        if (reset && before >= 0 && peak >= 0) {
            kovaGrowthKiB = std::max(kovaGrowthKiB, peak - before);
            kovaPeakKiB = std::max(kovaPeakKiB, peak);
        }
        return RunResult{true, 0};
    };

    std::vector<Tool> tools;
    tools.emplace_back(
        "KOVA SaveTo / LoadFrom",
        [&](const fs::path& file) {
            return measured([&] {
                edit::SaveSession save(api, static_cast<std::uint32_t>(pid), kSpace);
                save.SaveTo(file, range);
            });
        },
        [&](const fs::path& file) {
            RunResult result;
            measured([&] {
                edit::LoadSession load(api, static_cast<std::uint32_t>(pid), kSpace);
                result.ok = load.LoadFrom(file, range) == edit::LoadOutcome::Loaded;
            });
            return result;
        });
    const std::string blocks = std::to_string(size / kBlock);
    const std::string offset = std::to_string(kBase / kBlock);
    tools.emplace_back(
        "dd, 4 KiB blocks",
        [&](const fs::path& file) {
            return RunQuietly({kDd, "if=/proc/" + pidText + "/mem", "of=" + file.string(),
                               "bs=4096", "skip=" + offset, "count=" + blocks, "status=none"});
        },
        [&](const fs::path& file) {
            return RunQuietly({kDd, "if=" + file.string(), "of=/proc/" + pidText + "/mem",
                               "bs=4096", "seek=" + offset, "count=" + blocks, "conv=notrunc",
                               "status=none"});
        });
    const bool haveGdb = ::access(kGdb, X_OK) == 0;
    if (haveGdb) {
        char first[16];
        char end[16];
        std::snprintf(first, sizeof first, "%#" PRIx64, range.first);
        std::snprintf(end, sizeof end, "%#" PRIx64, std::uint64_t{range.last} + 1);
        tools.emplace_back(
            "gdb dump / restore",
            [&, from = std::string(first), to = std::string(end)](const fs::path& file) {
                return RunQuietly({kGdb, "-nx", "-batch", "-p", pidText, "-ex",
                                   "dump binary memory " + file.string() + " " + from + " " + to});
            },
            [&, from = std::string(first)](const fs::path& file) {
                return RunQuietly({kGdb, "-nx", "-batch", "-p", pidText, "-ex",
                                   "restore " + file.string() + " binary " + from});
            });
    }

    // The bytes as they are, and their complement, for the loads.
    const fs::path original = dir / "original.bin";
    const fs::path complement = dir / "complement.bin";
    const fs::path saved = dir / "saved.bin";
    {
        edit::SaveSession save(api, static_cast<std::uint32_t>(pid), kSpace);
        save.SaveTo(original, range);
    }
    if (!SameAsTarget(pid, original, size)) {
        std::fprintf(stderr, "KOVA's first save does not match the target\n");
        return 1;
    }
    WriteComplement(original, complement);

    bool loadComplement = true;
    for (std::uint32_t round = 0; round <= rounds; ++round) {
        for (Tool& tool : tools) {
            if (!tool.failure.empty()) {
                continue;
            }
            std::error_code ignored;
            fs::remove(saved, ignored);  // outside the timing: dropping the old file's pages
            RunResult result;
            const double save = Seconds([&] { result = tool.save(saved); });
            if (!result.ok || !SameAsTarget(pid, saved, size)) {
                tool.failure = "save failed or gave other bytes";
                continue;
            }
            tool.peakMiB = std::max(tool.peakMiB, result.peakMiB);

            const fs::path& source = loadComplement ? complement : original;
            const double load = Seconds([&] { result = tool.load(source); });
            if (!result.ok || !SameAsTarget(pid, source, size)) {
                tool.failure = "load failed or left other bytes";
                continue;
            }
            loadComplement = !loadComplement;
            tool.peakMiB = std::max(tool.peakMiB, result.peakMiB);
            if (round > 0) {
                tool.saveSeconds.push_back(save);
                tool.loadSeconds.push_back(load);
            }
        }
    }
    const long fullGrowthKiB = kovaGrowthKiB;

    // The same transfers over a 16 MiB range: KOVA's memory does not follow
    // the range size.
    kovaGrowthKiB = 0;
    const AddressRange small{kBase, kBase + kSmallSize - 1};
    measured([&] {
        edit::SaveSession save(api, static_cast<std::uint32_t>(pid), kSpace);
        save.SaveTo(saved, small);
    });
    measured([&] {
        edit::LoadSession load(api, static_cast<std::uint32_t>(pid), kSpace);
        load.LoadFrom(saved, small);
    });
    const long smallGrowthKiB = kovaGrowthKiB;

    std::printf("Save and load of %u MiB at %08" PRIX32 " in process %d; files in %s\n", size >> 20,
                kBase, static_cast<int>(pid), dir.path().c_str());
    std::printf("median of %u rounds, tools taking turns; ratio = time / time of dd\n\n", rounds);
    const Tool& dd = tools[1];
    const double ddSave = Median(dd.saveSeconds);
    const double ddLoad = Median(dd.loadSeconds);
    std::printf("%-24s %9s %7s %9s %7s %8s %14s\n", "", "save ms", "ratio", "load ms", "ratio",
                "MB/s", "peak RSS MiB");
    for (const Tool& tool : tools) {
        if (!tool.failure.empty()) {
            std::printf("%-24s %s\n", tool.name, tool.failure.c_str());
            continue;
        }
        const double save = Median(tool.saveSeconds);
        const double load = Median(tool.loadSeconds);
        const double peak =
            &tool == &tools[0] ? static_cast<double>(kovaPeakKiB) / 1024.0 : tool.peakMiB;
        std::printf("%-24s %9.1f %7.2f %9.1f %7.2f %8.0f %14.1f\n", tool.name, save * 1e3,
                    ddSave > 0 ? save / ddSave : 0, load * 1e3, ddLoad > 0 ? load / ddLoad : 0,
                    static_cast<double>(size) / 1e6 / save, peak);
    }
    if (!haveGdb) {
        std::printf("gdb: not installed at %s, no GDB reference\n", kGdb);
    }
    std::printf(
        "\nKOVA's peak RSS growth during one transfer: %ld KiB for %u MiB, %ld KiB for %u "
        "MiB\n",
        fullGrowthKiB, size >> 20, smallGrowthKiB, kSmallSize >> 20);
    std::printf("(MB/s from the save time; KOVA's peak RSS is this whole process's)\n");
    return 0;
}
