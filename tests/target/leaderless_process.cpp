/*
 * Starts the target with a socket path in its own temporary folder and takes the first thread's id
 * from the ready line. Each question then goes over a new connection, and a failure to connect,
 * send or read comes back as an empty answer.
 */
#include "tests/target/leaderless_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/file_descriptor.h"

namespace kova::test {

namespace {

std::vector<std::string> StartArguments(LeaderlessProcess::MainThread main,
                                        const std::string& socket) {
    if (main == LeaderlessProcess::MainThread::Stays) {
        return {"--main-thread-stays", socket};
    }
    return {socket};
}

}  // namespace

// Bases are built in declaration order, so the folder exists before the process starts. socket_ is
// set only after both, hence the path is built twice.
LeaderlessProcess::LeaderlessProcess(MainThread main, pid_t wantedPid)
    : ChildProcess(KOVA_LEADERLESS_TARGET, StartArguments(main, (folder / "socket").string()),
                   std::string(), wantedPid),
      socket_((folder / "socket").string()) {
    if (pid() == 0) {
        return;
    }
    // With pid 4321, "4321 4322" gives 4322; the space keeps 43210 from matching. Text that is no
    // number gives 0 and is refused.
    const std::string expected = std::to_string(pid()) + " ";
    firstThread_ = line().starts_with(expected)
                       ? static_cast<pid_t>(std::atoi(line().c_str() + expected.size()))
                       : 0;
    if (firstThread_ <= 0) {
        Refuse("kova-leaderless-target did not report ready: \"" + line() + "\"");
    }
}

std::string LeaderlessProcess::Ask(const std::string& request) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    const FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection || ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address) != 0) {
        return {};
    }
    const std::string line = request + "\n";
    if (::write(connection.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return {};
    }
    // The answer has no length; the target closing the connection ends it.
    return ReadToEnd(connection.get()).value_or("");
}

std::vector<std::uint8_t> LeaderlessProcess::ReadWritePage() const {
    const std::string page = Ask("page");
    return std::vector<std::uint8_t>(page.begin(), page.end());
}

bool LeaderlessProcess::EndFirstThread() {
    return Ask("end-first") == "ended\n";
}

}  // namespace kova::test
