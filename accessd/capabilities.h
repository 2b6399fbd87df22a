// What the access service keeps of its privileges.
#pragma once

#include <string>

namespace kova::accessd {

// Keeps CAP_SYS_PTRACE (the kernel's access check on another process's
// memory and on a perf event for its threads), CAP_DAC_OVERRIDE (another
// user's /proc/PID/mem is that user's, mode 0600) and CAP_PERFMON (opening
// perf events at all where kernel.perf_event_paranoid forbids it to others)
// and drops every other capability from the bounding, permitted, effective,
// inheritable and ambient sets; then no new privileges. A process that
// holds none of them keeps nothing. False, with why,
// when a set could not be reduced: the service then must not serve.
bool KeepOnlyAccessCapabilities(std::string& error);

}  // namespace kova::accessd
