// kova-accessd: opens a process's memory and map files for members of one
// group and hands the descriptors over a Unix stream socket, one request a
// connection (see target/access_protocol.h). Clients are served one after
// the other; each has a few seconds to send its request line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>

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
