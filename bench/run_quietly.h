// Another program run beside a bench (GDB, dd, scanmem), its input on
// /dev/null and its output there too, or in a file the bench reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kova::bench {

struct RunResult {
    bool ok = false;     // started and exited with 0
    double peakMiB = 0;  // its peak resident size
};

// Starts arguments[0] (a path) with the rest as its arguments; its output
// and errors go to output when one is named (made or emptied, 0600). Its
// pid, or 0 when it did not start; the caller reaps it.
pid_t SpawnQuietly(std::vector<std::string> arguments, const std::string& output = {});

// The same, waiting for its end.
RunResult RunQuietly(std::vector<std::string> arguments, const std::string& output = {});

}  // namespace kova::bench
