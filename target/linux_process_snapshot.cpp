#include "target/linux_process_snapshot.h"

#include <dirent.h>

#include <algorithm>

#include "target/linux_proc_stat.h"
#include "target/linux_proc_text.h"
#include "target/linux_process_names.h"

namespace kova::target {

std::optional<std::vector<ProcessEntry>> ListProcesses(const std::string& procRoot) {
    DIR* directory = ::opendir(procRoot.c_str());
    if (directory == nullptr) {
        return std::nullopt;
    }
    std::vector<ProcessId> pids;
    while (const dirent* entry = ::readdir(directory)) {
        if (const auto pid = ParseDecimal<std::uint32_t>(entry->d_name)) {
            pids.push_back(*pid);
        }
    }
    ::closedir(directory);
    std::sort(pids.begin(), pids.end());

    std::vector<ProcessEntry> entries;
    entries.reserve(pids.size());
    for (const ProcessId pid : pids) {
        // The kernel's threads have no memory to show.
        const std::optional<ProcStat> stat = ReadProcStat(procRoot, pid);
        if (stat && (stat->flags & kKernelThreadFlag) != 0) {
            continue;
        }
        entries.push_back({pid, ReadProcessName(procRoot, pid)});
    }
    return entries;
}

}  // namespace kova::target
