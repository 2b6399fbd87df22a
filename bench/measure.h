// What the benches measure of themselves beside time: their resident
// memory from /proc/self/status, and the system calls strace sees them
// make.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::bench {

// A line of /proc/self/status in MiB (VmRSS, VmHWM); 0 when it is missing.
double StatusMiB(std::string_view field);

// The bench's peak resident memory from here on (the peak is reset when it
// is made), and what was resident here: memory earlier runs left with the
// allocator counts in both.
class PeakWatch {
  public:
    PeakWatch();
    double Before() const { return before_; }
    double Peak() const;
    double Growth() const { return Peak() - before_; }

  private:
    double before_ = 0;
};

// strace on the PATH; none where it is not installed.
std::optional<std::string> FindStrace();

// strace started with the options, its log in out, attached to the process
// or thread `traced` of this process: its pid once the calling thread names
// it as its tracer and a pause has let it follow the calls; -1 when it did
// not start.
pid_t AttachStrace(const std::string& strace, const std::vector<std::string>& options,
                   const std::string& out, pid_t traced);
// Stops it (SIGINT) and waits for it, so its log is whole.
void DetachStrace(pid_t tracer);

}  // namespace kova::bench
