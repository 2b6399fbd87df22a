// Another program run beside a bench (GDB, dd, scanmem), its input on
// /dev/null and its output there too, or in a file the bench reads.
#pragma once

#include <string>
#include <vector>

namespace kova::bench {

struct RunResult {
    bool ok = false;     // started and exited with 0
    double peakMiB = 0;  // its peak resident size
};

// Runs arguments[0] (a path) with the rest as its arguments and waits for
// its end; its output and errors go to output when one is named (made or
// emptied, 0600).
RunResult RunQuietly(std::vector<std::string> arguments, const std::string& output = {});

}  // namespace kova::bench
