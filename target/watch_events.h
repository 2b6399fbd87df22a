// The perf events behind a watch (process_watch.h): one hardware breakpoint
// event for each piece of the watched bytes, each thread of the process and
// each CPU, user space only, inherited by the threads each thread starts
// (never by a process it forks, and dropped at an exec). The kernel maps no
// ring buffer for an inherited event opened for any CPU, hence one event a
// CPU; a watch then sends the samples of all those of a CPU to one buffer.
// Both KOVA and the access service open them through here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/file_descriptor.h"
#include "core/process_id.h"
#include "target/process_watch.h"

namespace kova::target {

// One opened event: its descriptor, counting from its open but sampling
// into nothing until the watch gives it a buffer, and the CPU it counts on.
struct WatchEvent {
    FileDescriptor fd;
    int cpu = -1;
};

// What a watch's events are asked to be: the process, its pieces (1 to 4;
// CoverBytes), writes or every access.
struct WatchEventRequest {
    ProcessId pid = 0;
    WatchKind kind = WatchKind::Writes;
    std::vector<WatchPiece> pieces;

    bool operator==(const WatchEventRequest&) const = default;
};

// Why they could not all be opened: the errno of the refusal
// (EACCES/EPERM: not allowed; ENOSPC: no breakpoint free; ENOENT,
// EOPNOTSUPP, ENODEV, EINVAL: none here; ESRCH: no such process; EMFILE:
// out of descriptors), none of them left open.
struct WatchEventError {
    int error = 0;
};

// Opens the events for every thread of the process found in
// procRoot/PID/task, looking again until a look finds no thread it has not
// opened them for (a thread started meanwhile by one not yet watched would
// not inherit them), 64 looks at most. A thread that ends meanwhile is
// passed over. Lifts the soft limit on open descriptors to the hard one
// when the events need more.
std::variant<std::vector<WatchEvent>, WatchEventError> OpenWatchEvents(
    const WatchEventRequest& request, const std::string& procRoot = "/proc");

// The failure a caller reports for an error of OpenWatchEvents.
WatchFailure FailureOf(const WatchEventError& error);

}  // namespace kova::target
