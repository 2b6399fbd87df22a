// Talking to the access service, a small privileged program that opens a
// process's memory and map files for members of its group and hands the
// descriptors over its Unix stream socket.
//
// A client connects and sends one request line: "r PID\n" to read, "w PID\n"
// to read and write. The service answers with one line and closes the
// connection: "ok\n" carrying the memory file and the map file, in that
// order, as SCM_RIGHTS; or a refusal word that says why, with nothing
// attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/file_descriptor.h"
#include "core/process_id.h"
#include "target/watch_events.h"

namespace kova::target {

// Where the programs find the service, fixed when they are built.
const char* BuiltInAccessSocket();

enum class AccessWanted { Read, ReadWrite };

struct AccessRequest {
    AccessWanted wanted = AccessWanted::Read;
    ProcessId pid = 0;

    bool operator==(const AccessRequest&) const = default;
};

// Why the service refused.
enum class AccessRefusal {
    Malformed,     // not a request line
    TooLong,       // no line end within kMaxRequestLength bytes
    BadProcessId,  // not a plain decimal id above 0 and below pid_max
    NoProcess,     // no process has that id, or it ended before it was opened
    KernelThread,  // a kernel thread: no memory of its own to read
    Denied,        // the kernel refused the service too
    NotMember,     // the client is neither root nor a member of the service's group
    Timeout,       // the request line did not come in time
};

// The longest request line the service reads, its line end included.
inline constexpr std::size_t kMaxRequestLength = 24;

std::string FormatAccessRequest(const AccessRequest& request);

// One request line without its line end. pidMax: the system's pid_max; ids
// run below it.
std::variant<AccessRequest, AccessRefusal> ParseAccessRequest(std::string_view line,
                                                              ProcessId pidMax);

std::string_view RefusalWord(AccessRefusal refusal);
std::optional<AccessRefusal> RefusalOfWord(std::string_view word);

// A process's memory file (opened for reading, or for reading and writing)
// and its map file.
struct ProcessFiles {
    FileDescriptor mem;
    FileDescriptor maps;
};

// What the service answered: the files, or its refusal; neither when it
// could not be reached or its answer made no sense (connectError then says
// how the connection failed, 0 when it did not).
struct ServiceAnswer {
    std::optional<ProcessFiles> files;
    std::optional<AccessRefusal> refusal;
    int connectError = 0;
};

// Asks the service at socketPath for a process's files. Waits a few seconds
// at most, so that a service that hangs cannot hang the caller.
ServiceAnswer AskAccessService(const std::string& socketPath, const AccessRequest& request);

// Asks the service to open a watch's events (watch_events.h) for a process
// the client may reach: breakpoints only, user space only. The request
// line is "b PID KIND ADDRESS LENGTH ..." (see FormatWatchRequest); the
// answer "ok COUNT\n" followed by the descriptors and each one's CPU, or a
// refusal word. events empty and refusal set when refused; both empty when
// the service could not be reached (connectError as above).
struct WatchServiceAnswer {
    std::vector<WatchEvent> events;
    std::optional<AccessRefusal> refusal;
    std::optional<int> openError;  // the errno the service's open met, when that was why
    int connectError = 0;
};

WatchServiceAnswer AskWatchService(const std::string& socketPath, const WatchEventRequest& request);

}  // namespace kova::target
