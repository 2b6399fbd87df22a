// The name a process is listed by: its executable's file name, or for a
// Windows program under Wine, whose executable is Wine's loader, the file
// name of the program it runs.
#pragma once

#include <string>

#include "core/process_id.h"

namespace kova::target {

// The name of process pid under procRoot: the executable's file name
// (" (deleted)" cut), under a Wine loader the Windows program's from the
// command line, both from the folder that serves the process
// (linux_process_folders.h), so that one whose main thread has ended is
// named as before; the command name when the executable's link cannot be
// read (kernel threads, other users' processes, one that just exited).
// Empty when none of these can be read.
std::string ReadProcessName(const std::string& procRoot, ProcessId pid);

}  // namespace kova::target
