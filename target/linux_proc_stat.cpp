#include "target/linux_proc_stat.h"

#include <array>

#include "target/linux_proc_text.h"

namespace kova::target {

namespace {

// Fields after the command name, counted from the state (field 3).
constexpr std::size_t kFlagsField = 9 - 3;
constexpr std::size_t kStartTimeField = 22 - 3;

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(close + 1);
    std::array<std::string_view, kStartTimeField + 1> fields;
    std::size_t count = 0;
    while (count < fields.size()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (count <= kFlagsField) {
        return std::nullopt;
    }
    const auto flags = ParseDecimal<std::uint32_t>(fields[kFlagsField]);
    if (!flags) {
        return std::nullopt;
    }
    ProcStat stat{*flags, 0};
    if (count > kStartTimeField) {
        stat.startTime = ParseDecimal<std::uint64_t>(fields[kStartTimeField]).value_or(0);
    }
    return stat;
}

std::optional<ProcStat> ReadProcStat(const std::string& procRoot, std::uint32_t pid) {
    const auto text = ReadWholeFile(procRoot + "/" + std::to_string(pid) + "/stat");
    if (!text) {
        return std::nullopt;
    }
    return ParseProcStat(*text);
}

}  // namespace kova::target
