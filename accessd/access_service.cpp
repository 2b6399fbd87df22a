#include "accessd/access_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "target/linux_address_bounds.h"
#include "target/linux_process_folders.h"
#include "target/process_list.h"

namespace kova::accessd {

using target::AccessRefusal;
using target::AccessRequest;
using target::AccessWanted;
using target::ProcessFiles;
using target::WatchEvent;
using target::WatchEventRequest;

namespace {

// The task flag of a kernel thread in /proc/PID/stat.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

std::optional<std::string> ReadAt(int directory, const char* name) {
    const FileDescriptor fd(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    return ReadToEnd(fd.get());
}

// Ids run below pid_max, as the window's id scan takes it.
ProcessId PidMax(const std::string& procRoot) {
    return target::HighestLinuxProcessId(procRoot + "/sys/kernel/pid_max") + 1;
}

// Whether /proc/PID/stat names a kernel thread: its flags are the ninth
// field, the seventh after the command name's closing parenthesis.
bool IsKernelThread(const std::string& stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent, group, session, terminal, foreground;
    unsigned long flags = 0;
    return (fields >> state >> parent >> group >> session >> terminal >> foreground >> flags) &&
           (flags & kKernelThreadFlag) != 0;
}

// Accept's failures for want of descriptors or memory, the process's or the
// system's: they last until something else lets go, and the listener stays
// ready meanwhile, so trying again at once would spin.
bool LacksResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The pauses between such tries grow from the first to the longest, which
// is no longer than the stop is otherwise left unchecked; a client waiting
// in the backlog is served within one of them once accept succeeds again.
constexpr int kFirstAcceptPauseMs = 10;
constexpr int kLongestAcceptPauseMs = 1000;

AccessRefusal RefusalOfErrno(int error) {
    return error == ENOENT || error == ESRCH ? AccessRefusal::NoProcess : AccessRefusal::Denied;
}

// Whether the peer is root or a member of the group, as the kernel recorded
// it when the peer connected.
bool PeerIsMember(int client, gid_t group) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return false;
    }
    if (peer.uid == 0 || peer.gid == group) {
        return true;
    }
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(client, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), group) != groups.end();
        }
        if (errno != ERANGE || groups.size() >= 65536) {
            return false;
        }
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
}

// The request line without its end, or why there is none. Reads no further
// than the line end, within the patience from now.
std::variant<std::string, AccessRefusal> ReadRequestLine(int client, int patienceMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
    std::string line;
    while (line.size() < target::kMaxRequestLength) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{client, POLLIN, 0};
        const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return AccessRefusal::Timeout;
        }
        char buffer[target::kMaxRequestLength];
        const ssize_t n = RetryInterrupted([&] {
            return ::recv(client, buffer, target::kMaxRequestLength - line.size(), MSG_DONTWAIT);
        });
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            return AccessRefusal::Malformed;  // gone before its line ended
        }
        line.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = line.find('\n');
        if (end != std::string::npos) {
            // One line and nothing after it.
            if (end + 1 != line.size()) {
                return AccessRefusal::Malformed;
            }
            line.resize(end);
            return line;
        }
    }
    return AccessRefusal::TooLong;
}

void Answer(int client, std::string_view word, const ProcessFiles* files) {
    std::string line(word);
    line += '\n';
    iovec part{line.data(), line.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (files != nullptr) {
        const int fds[2] = {files->mem.get(), files->maps.get()};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    }
    // A client that has gone gets nothing; the descriptors close here all
    // the same.
    RetryInterrupted([&] { return ::sendmsg(client, &message, MSG_NOSIGNAL); });
}

// Sends all of bytes, the descriptors with the first of them; false when
// the client took them not in time or has gone.
bool SendWithDescriptors(int client, std::string_view bytes, const std::vector<int>& fds) {
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        iovec part{const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (sent == 0 && !fds.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        const ssize_t n =
            RetryInterrupted([&] { return ::sendmsg(client, &message, MSG_NOSIGNAL); });
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// "ok COUNT", then the events a message at a time, each message's bytes
// their CPUs. A client that stops taking them holds the service no longer
// than it may take to ask; the events close here all the same.
void AnswerEvents(int client, const std::vector<WatchEvent>& events, int patienceMs) {
    const timeval patience{patienceMs / 1000, (patienceMs % 1000) * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (!SendWithDescriptors(client, "ok " + std::to_string(events.size()) + "\n", {})) {
        return;
    }
    for (std::size_t first = 0; first < events.size(); first += target::kMaxDescriptorsPerMessage) {
        const std::size_t end = std::min(events.size(), first + target::kMaxDescriptorsPerMessage);
        std::string cpus;
        std::vector<int> fds;
        for (std::size_t i = first; i < end; ++i) {
            cpus += std::to_string(events[i].cpu);
            cpus += i + 1 == end ? '\n' : ' ';
            fds.push_back(events[i].fd.get());
        }
        if (!SendWithDescriptors(client, cpus, fds)) {
            return;
        }
    }
}

// The folder of a process that is no kernel thread.
std::variant<FileDescriptor, AccessRefusal> OpenProcessFolder(ProcessId pid,
                                                              const std::string& procRoot) {
    const std::string path = procRoot + "/" + std::to_string(pid);
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        return RefusalOfErrno(errno);
    }
    const std::optional<std::string> stat = ReadAt(directory.get(), "stat");
    if (!stat) {
        return RefusalOfErrno(errno);
    }
    if (IsKernelThread(*stat)) {
        return AccessRefusal::KernelThread;
    }
    return directory;
}

}  // namespace

std::variant<ProcessFiles, AccessRefusal> OpenProcessFiles(const AccessRequest& request,
                                                           const std::string& procRoot) {
    auto folder = OpenProcessFolder(request.pid, procRoot);
    if (const auto* refusal = std::get_if<AccessRefusal>(&folder)) {
        return *refusal;
    }
    const FileDescriptor directory = std::move(std::get<FileDescriptor>(folder));
    // Both from one folder of this process: its own, or a running thread's
    // once its main thread has ended.
    auto opened = target::OpenServingFiles(directory.get(), static_cast<pid_t>(request.pid),
                                           request.wanted == AccessWanted::ReadWrite);
    if (const int* error = std::get_if<int>(&opened)) {
        return RefusalOfErrno(*error);
    }
    return std::move(std::get<target::ServingFiles>(opened).files);
}

std::variant<std::vector<WatchEvent>, WatchRefusal> OpenProcessWatch(
    const WatchEventRequest& request, const std::string& procRoot) {
    auto folder = OpenProcessFolder(request.pid, procRoot);
    if (const auto* refusal = std::get_if<AccessRefusal>(&folder)) {
        return WatchRefusal{*refusal};
    }
    const FileDescriptor directory = std::move(std::get<FileDescriptor>(folder));
    // The attributes come from the parsed request alone: breakpoints on
    // user space, of the kind and on the pieces it names.
    auto opened = target::OpenWatchEvents(request, procRoot);
    if (const auto* error = std::get_if<target::WatchEventError>(&opened)) {
        // A process that has ended, though not yet reaped, is no process,
        // as for its memory.
        if (error->error == ESRCH) {
            return WatchRefusal{AccessRefusal::NoProcess};
        }
        return WatchRefusal{AccessRefusal::OpenFailed, error->error};
    }
    auto& events = std::get<std::vector<WatchEvent>>(opened);
    // The folder still stands for a process that has not been reaped: the
    // id named it all along, and the events are on its threads.
    if (events.empty() || target::ProcessPresence(directory.get()) == target::Presence::Gone) {
        return WatchRefusal{AccessRefusal::NoProcess};
    }
    if (events.size() > target::kMaxWatchEvents) {
        return WatchRefusal{AccessRefusal::OpenFailed, EMFILE};
    }
    return std::move(events);
}

namespace {

// Serves a watch request line: the events, or why not. What was answered,
// for the log.
std::string ServeWatch(int client, std::string_view line, const ServiceSettings& settings) {
    const auto parsed = target::ParseWatchRequest(line, PidMax(settings.procRoot),
                                                  target::HighestMappableAddress());
    if (const auto* refusal = std::get_if<AccessRefusal>(&parsed)) {
        Answer(client, RefusalWord(*refusal), nullptr);
        return std::string(RefusalWord(*refusal));
    }
    const WatchEventRequest& request = std::get<WatchEventRequest>(parsed);
    const std::string asked = target::FormatWatchRequest(request);
    const std::string what = asked.substr(0, asked.size() - 1) + ": ";
    auto opened = OpenProcessWatch(request, settings.procRoot);
    if (const auto* refusal = std::get_if<WatchRefusal>(&opened)) {
        std::string word(RefusalWord(refusal->refusal));
        if (refusal->refusal == AccessRefusal::OpenFailed) {
            word += ' ';
            word += std::to_string(refusal->error);
        }
        Answer(client, word, nullptr);
        return what + word;
    }
    AnswerEvents(client, std::get<std::vector<WatchEvent>>(opened), settings.requestPatienceMs);
    return what + "ok";
}

}  // namespace

std::string ServeClient(int client, const ServiceSettings& settings) {
    if (!PeerIsMember(client, settings.group)) {
        Answer(client, RefusalWord(AccessRefusal::NotMember), nullptr);
        return std::string(RefusalWord(AccessRefusal::NotMember));
    }
    const auto line = ReadRequestLine(client, settings.requestPatienceMs);
    if (const auto* refusal = std::get_if<AccessRefusal>(&line)) {
        Answer(client, RefusalWord(*refusal), nullptr);
        return std::string(RefusalWord(*refusal));
    }
    if (std::get<std::string>(line).starts_with('e')) {
        return ServeWatch(client, std::get<std::string>(line), settings);
    }
    const auto parsed =
        target::ParseAccessRequest(std::get<std::string>(line), PidMax(settings.procRoot));
    if (const auto* refusal = std::get_if<AccessRefusal>(&parsed)) {
        Answer(client, RefusalWord(*refusal), nullptr);
        return std::string(RefusalWord(*refusal));
    }
    const AccessRequest& request = std::get<AccessRequest>(parsed);
    const std::string asked = target::FormatAccessRequest(request);
    const std::string what = asked.substr(0, asked.size() - 1) + ": ";
    auto opened = OpenProcessFiles(request, settings.procRoot);
    if (const auto* refusal = std::get_if<AccessRefusal>(&opened)) {
        Answer(client, RefusalWord(*refusal), nullptr);
        return what + std::string(RefusalWord(*refusal));
    }
    Answer(client, "ok", &std::get<ProcessFiles>(opened));
    return what + "ok";
}

void ServeClients(int listener, const ServiceSettings& settings, const std::atomic<bool>& stop) {
    // A client that leaves between the poll and the accept must not leave
    // the accept waiting for the next one.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    int pauseMs = 0;  // the next pause while accept lacks resources
    while (!stop.load()) {
        pollfd ready{listener, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 1000);
        if (polled < 0 && errno != EINTR) {
            return;
        }
        if (polled <= 0) {
            continue;
        }
        const FileDescriptor client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            const int error = errno;
            if (LacksResources(error)) {
                // Once a shortage, not once a try.
                if (pauseMs == 0) {
                    std::fprintf(stderr, "kova-accessd: cannot accept a client: %s; waiting\n",
                                 std::strerror(error));
                    pauseMs = kFirstAcceptPauseMs;
                }
                // A signal ends the pause, and the loop then sees a stop.
                ::poll(nullptr, 0, pauseMs);
                pauseMs = std::min(2 * pauseMs, kLongestAcceptPauseMs);
                continue;
            }
            if (error == EINTR || error == ECONNABORTED || error == EAGAIN) {
                continue;
            }
            return;
        }
        pauseMs = 0;
        const std::string outcome = ServeClient(client.get(), settings);
        // Refusals only: a window's refresh and its id scan ask many times
        // a second, and each grant is the group working as meant.
        if (outcome.ends_with(": ok")) {
            continue;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        ::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size);
        std::fprintf(stderr, "kova-accessd: uid %u pid %d: %s\n", static_cast<unsigned>(peer.uid),
                     static_cast<int>(peer.pid), outcome.c_str());
    }
}

FileDescriptor ListenAt(const std::string& path, gid_t group, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the socket path is empty or too long";
        return FileDescriptor();
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        // A folder made here gets its mode whatever the umask the service
        // was started with (077 would keep every member out); one that was
        // there keeps what its owner gave it.
        if (::mkdir(folder.c_str(), 0755) == 0) {
            if (::chmod(folder.c_str(), 0755) != 0) {
                error = "cannot give " + folder.string() + " its mode: " + std::strerror(errno);
                return FileDescriptor();
            }
        } else if (errno != EEXIST) {
            error = "cannot create " + folder.string() + ": " + std::strerror(errno);
            return FileDescriptor();
        }
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = path + " exists and is not a socket";
            return FileDescriptor();
        }
        ::unlink(path.c_str());
    }
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        error = std::string("socket: ") + std::strerror(errno);
        return FileDescriptor();
    }
    // Nobody may connect before the socket has its owner and mode.
    const mode_t before = ::umask(0177);
    const int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(before);
    if (bound != 0) {
        error = "cannot bind " + path + ": " + std::strerror(errno);
        return FileDescriptor();
    }
    if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 ||
        ::chmod(path.c_str(), 0660) != 0) {
        error = "cannot give " + path + " its group and mode: " + std::strerror(errno);
        ::unlink(path.c_str());
        return FileDescriptor();
    }
    if (::listen(listener.get(), 16) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::unlink(path.c_str());
        return FileDescriptor();
    }
    return listener;
}

int ActivatedSocket() {
    // The socket-activation handshake of systemd: LISTEN_PID names this
    // process and LISTEN_FDS counts the sockets passed from descriptor 3 on.
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || std::strtol(pid, nullptr, 10) != ::getpid() ||
        std::strcmp(count, "1") != 0) {
        return -1;
    }
    constexpr int kFirst = 3;
    int type = 0;
    socklen_t size = sizeof type;
    sockaddr_un address{};
    socklen_t addressSize = sizeof address;
    if (::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
        ::getsockname(kFirst, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
        address.sun_family != AF_UNIX) {
        return -1;
    }
    ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
    return kFirst;
}

}  // namespace kova::accessd
