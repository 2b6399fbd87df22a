// Talking to the access service, a small privileged program that opens a
// process's memory and map files for members of its group and hands the
// descriptors over its Unix stream socket.
//
// A client connects and sends one request line: "r PID\n" to read, "w PID\n"
// to read and write. The service answers with one line and closes the
// connection: "ok\n" carrying the memory file and the map file, in that
// order, as SCM_RIGHTS; or a refusal word that says why, with nothing
// attached.
//
// Or it asks for a watch's perf events (watch_events.h):
//
//   "e PID TYPE SCOPE KIND ADDRESS:LENGTH ...\n"
//
// TYPE: the perf event type, decimal; only PERF_TYPE_BREAKPOINT (5) is
// served. SCOPE: where the event counts, as perf's modifiers name it, one
// to three of 'u' (user space), 'k' (kernel), 'h' (hypervisor), each once;
// only "u" is served. KIND: the breakpoint's HW_BREAKPOINT_* bits,
// decimal; only writes (2) and reads and writes (3) are served. Then 1 to 4
// pieces: the address in lower-case hex and the length, 1, 2, 4 or 8,
// the address aligned to it, every byte in user space. Numbers are written
// without leading zeros, fields are one blank apart. Anything else is
// refused with its word: the service builds each event's attributes itself
// from what it parsed, so no other kind of event can be asked of it.
//
// The answer: "ok COUNT\n", then the COUNT descriptors in messages of at
// most kMaxDescriptorsPerMessage, each message's bytes the CPUs of its
// descriptors in order, decimal, one blank apart, ending in '\n'. Or a
// refusal word; "open-failed ERRNO\n" when the kernel refused the service
// the events.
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
    // Watch requests only:
    NotBreakpoint,   // a perf event type other than a hardware breakpoint
    NotUserScope,    // an event that would count in the kernel or hypervisor too
    NotWatchKind,    // a breakpoint that is neither on writes nor on reads and writes
    BadPiece,        // a length not 1, 2, 4 or 8, or an address not aligned to it
    BadPieceCount,   // no piece, or more than a thread has breakpoints for
    NotUserAddress,  // a piece with bytes beyond user space
    OpenFailed,      // the kernel refused the events (the errno follows the word)
};

// The longest request line the service reads, its line end included: a
// watch request with one piece more than it may have, so that it is
// refused for that rather than for its length.
inline constexpr std::size_t kMaxRequestLength = 160;

// The most pieces a watch request may name: the debug registers of x86-64.
inline constexpr std::size_t kMaxWatchPieces = 4;
// The most descriptors one message of a watch answer carries (the kernel
// takes at most 253 a message).
inline constexpr std::size_t kMaxDescriptorsPerMessage = 250;
// The most events a client takes from one answer: 4 pieces on 16,384
// thread-and-CPU pairs.
inline constexpr std::size_t kMaxWatchEvents = 65536;

std::string FormatAccessRequest(const AccessRequest& request);

// One request line without its line end. pidMax: the system's pid_max; ids
// run below it.
std::variant<AccessRequest, AccessRefusal> ParseAccessRequest(std::string_view line,
                                                              ProcessId pidMax);

// The line that asks for request's events: hardware breakpoints, counting
// in user space, of its kind, on its pieces.
std::string FormatWatchRequest(const WatchEventRequest& request);

// One watch request line without its line end. highestUserAddress: the last
// byte a piece may cover.
std::variant<WatchEventRequest, AccessRefusal> ParseWatchRequest(std::string_view line,
                                                                 ProcessId pidMax,
                                                                 Address highestUserAddress);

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
// the client may reach: breakpoints only, user space only (the request and
// answer above). events empty and refusal set when refused (openError then
// set with OpenFailed); both empty when the service could not be reached
// (connectError as above) or its answer made no sense or came incomplete:
// short of its descriptors, or more than this process may hold. Waits a few
// seconds at most for each step, as AskAccessService does.
struct WatchServiceAnswer {
    std::vector<WatchEvent> events;
    std::optional<AccessRefusal> refusal;
    std::optional<int> openError;  // the errno the service's open met, when that was why
    int connectError = 0;
};

WatchServiceAnswer AskWatchService(const std::string& socketPath, const WatchEventRequest& request);

}  // namespace kova::target
