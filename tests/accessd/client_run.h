// The access client (access_client.cpp) run as another user, for the tests
// of whom the service serves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

// Who the access client runs as.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;              // the primary group
    std::vector<gid_t> groups;  // the supplementary ones
};

// A proc file system of the client's own, mounted where it is to look for
// process folders.
struct ProcMount {
    const char* options;  // as mount -o takes them
    std::filesystem::path where;
};

// Mounts a proc file system in a mount namespace of this process's own;
// whether it could.
bool MountOwnProc(const ProcMount& proc);

// Runs the client with the credentials given, asking the service at socket
// for target and writing byte, and gives its lines by their key, with
// "status" its wait status. With proc, the client looks for process folders
// there. Needs root.
std::map<std::string, std::string> RunClientAs(const Credentials& who,
                                               const std::filesystem::path& client,
                                               const std::string& socket, pid_t target,
                                               std::uint8_t byte,
                                               const std::optional<ProcMount>& proc = std::nullopt);

}  // namespace kova::test
