// The name a process is listed by: its executable's file name, or for a
// Windows program under Wine, whose executable is Wine's loader, the file
// name of the program it runs.
#pragma once

#include <string>

namespace kova::target {

// The name of the process whose /proc folder is directory: the executable's
// file name (" (deleted)" cut), under a Wine loader the Windows program's
// from the command line, and the command name when the executable's link
// cannot be read (kernel threads, other users' processes, one that just
// exited). Empty when none of these can be read.
std::string ReadProcessName(const std::string& directory);

}  // namespace kova::target
