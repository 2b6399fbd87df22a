// The system's list of processes as /proc gives it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "target/process_api.h"

namespace kova::target {

// The numeric entries of procRoot, ascending, each with its name
// (ReadProcessName), but the kernel's own threads; a process that ends
// meanwhile keeps its entry with what could still be read. None when
// procRoot cannot be listed.
std::optional<std::vector<ProcessEntry>> ListProcesses(const std::string& procRoot);

}  // namespace kova::target
