/*
 * Runs the client in a forked child whose standard output is a pipe, and turns the "key: value"
 * lines it prints into a map. Set-up failures in the child show only as exit codes: 125 for the
 * mount, 126 for the credentials, 127 for the exec.
 */
#include "tests/accessd/client_run.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace kova::test {

namespace fs = std::filesystem;

// Making the tree private before mounting keeps the new proc from propagating back to the
// namespace this one was copied from.
bool MountOwnProc(const ProcMount& proc) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("proc", proc.where.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   proc.options) == 0;
}

std::map<std::string, std::string> RunClientAs(const Credentials& who, const fs::path& client,
                                               const std::string& socket, pid_t target,
                                               std::uint8_t byte,
                                               const std::optional<ProcMount>& proc) {
    int output[2];
    if (::pipe(output) != 0) {
        return {};
    }
    const std::string pid = std::to_string(target);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", byte);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        // Mounting needs root, so it comes before the ids are dropped.
        if (proc && !MountOwnProc(*proc)) {
            ::_exit(125);
        }
        // The user id goes last: once it is not root's, the groups could no longer be set.
        if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
            ::setuid(who.uid) != 0) {
            ::_exit(126);
        }
        if (proc) {
            ::execl(client.c_str(), client.c_str(), socket.c_str(), pid.c_str(), hex,
                    proc->where.c_str(), static_cast<char*>(nullptr));
        }
        ::execl(client.c_str(), client.c_str(), socket.c_str(), pid.c_str(), hex,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[512];
    // Reads to end of file before waiting, so a client that fills the pipe cannot block forever.
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::map<std::string, std::string> lines;
    // The raw wait status, not the exit code: exit 126 gives "32256".
    lines["status"] = std::to_string(status);
    std::size_t at = 0;
    // "answer: ok 2" becomes "ok 2" under "answer"; text after the last newline is dropped.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            lines[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return lines;
}

}  // namespace kova::test
