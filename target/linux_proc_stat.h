// The fields of a process's /proc/PID/stat line that KOVA reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::target {

struct ProcStat {
    std::uint32_t flags = 0;      // the kernel's PF_* bits
    std::uint64_t startTime = 0;  // clock ticks after boot at which it started
};

// The kernel sets this flag on its own threads, which have no memory of
// their own.
inline constexpr std::uint32_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// The fields of a stat line; none when it is not one. The command name in
// parentheses may hold blanks and parentheses itself, so the fields are
// counted from the last ')'.
std::optional<ProcStat> ParseProcStat(std::string_view line);

// The stat of process pid under procRoot; none when it cannot be read.
std::optional<ProcStat> ReadProcStat(const std::string& procRoot, std::uint32_t pid);

}  // namespace kova::target
