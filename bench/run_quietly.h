// Another program run beside a bench (GDB, dd, scanmem), its input and
// output on /dev/null.
#pragma once

#include <string>
#include <vector>

namespace kova::bench {

struct RunResult {
    bool ok = false;     // started and exited with 0
    double peakMiB = 0;  // its peak resident size
};

// Runs arguments[0] (a path) with the rest as its arguments and waits for
// its end.
RunResult RunQuietly(std::vector<std::string> arguments);

}  // namespace kova::bench
