// kova-accessd: opens a process's memory and map files, or the breakpoint
// events of a watch on it, for members of one group and hands the
// descriptors over a Unix stream socket, one request a connection (see
// target/access_protocol.h). Clients are served one after the other; each
// has a few seconds to send its request line, and to take its answer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/file_descriptor.h"
#include "target/access_protocol.h"

namespace kova::accessd {

struct ServiceSettings {
    gid_t group = 0;                 // whose members (and root) are served
    std::string procRoot = "/proc";  // where processes and pid_max are found
    int requestPatienceMs = 2000;    // how long a client may take to ask
};

// Opens the files a request asks for, from the process's own /proc folder,
// so that both belong to the process that folder named even if the id is
// taken over meanwhile.
std::variant<target::ProcessFiles, target::AccessRefusal> OpenProcessFiles(
    const target::AccessRequest& request, const std::string& procRoot);

// Why a watch's events were not opened: the refusal, and with OpenFailed
// the errno the kernel gave.
struct WatchRefusal {
    target::AccessRefusal refusal = target::AccessRefusal::Denied;
    int error = 0;
};

// Opens a watch's events for a process of procRoot that is no kernel
// thread, and gives them only if the process was still there once they were
// all open (so its id cannot have been taken over meanwhile). NoProcess for
// a process that has ended or has no thread left to watch; OpenFailed with
// the kernel's errno, or EMFILE for more events than a client takes.
std::variant<std::vector<target::WatchEvent>, WatchRefusal> OpenProcessWatch(
    const target::WatchEventRequest& request, const std::string& procRoot);

// Reads one request from a connected client, answers it and closes nothing:
// the caller owns the connection. Gives what was answered, for the log.
std::string ServeClient(int client, const ServiceSettings& settings);

// Accepts and serves clients until stop is set (checked at least once a
// second) or the listening socket fails. Each refusal is logged to stderr
// with the client's uid and pid, whether or not the client got it. While
// accept lacks descriptors or memory it is tried again after growing
// pauses, and the shortage is logged once.
void ServeClients(int listener, const ServiceSettings& settings, const std::atomic<bool>& stop);

// A listening socket at path, owned by root (or the caller) and group,
// mode 0660, in a folder created with mode 0755 when missing. A socket file
// left at path by an earlier run is replaced; any other file there is not.
FileDescriptor ListenAt(const std::string& path, gid_t group, std::string& error);

// The socket systemd passed, when this process was started by socket
// activation with exactly one stream socket; -1 otherwise.
int ActivatedSocket();

}  // namespace kova::accessd
