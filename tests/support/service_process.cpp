/*
 * Runs the service binary as a child process and talks to it over a Unix socket. Both process
 * classes find out how the child is doing by polling every 10 ms, with waitpid for its end and
 * IsListening for its readiness, so a stuck service costs a test 20 s at most in those loops. A
 * pid_ above zero means a child that still has to be reaped; reaping it outside a destructor
 * resets pid_ to 0, because the system may then give that number to another process. RawClient
 * owns one socket and sends and reads bytes as they are.
 */
#include "tests/support/service_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace kova::test {

// Its flags in /proc/net/unix hold __SO_ACCEPTCON (0x10000) from listen() on.
bool IsListening(const std::string& path) {
    std::ifstream sockets("/proc/net/unix");
    std::string line;
    std::getline(sockets, line);  // the heading
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, bound;
        // A socket without a name has no eighth field, so the extraction fails and its line is
        // skipped. The flags are hexadecimal without a prefix: "00010000" parses to 0x10000 and
        // passes the mask.
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> bound &&
            bound == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) {
            return true;
        }
    }
    return false;
}

ServiceProcess::ServiceProcess(const std::string& socketPath, gid_t group) {
    std::vector<std::string> words{KOVA_ACCESSD, "--socket", socketPath, "--group",
                                   std::to_string(group)};
    // These pointers lead into the strings in words, which must stay unchanged until the child is
    // started.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, so the message is made from failed and not from
    // errno.
    const int failed = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    if (failed != 0) {
        // After a failed spawn the content of pid_ is not specified; 0 keeps Stop and the
        // destructor from signalling it.
        pid_ = 0;
        error_ = std::string("cannot start the service: ") + std::strerror(failed);
        return;
    }
    // Ready when its socket listens, which it does once the socket has its
    // group and mode (its file is there before either); a service that ends
    // or never gets there fails the test instead of hanging it.
    for (int waited = 0; waited < 20000; waited += 10) {
        if (IsListening(socketPath)) {
            return;
        }
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has been reaped.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            error_ = "the service ended before it listened, status " + std::to_string(status);
            return;
        }
        ::usleep(10000);
    }
    // pid_ stays set here, so the destructor still ends the child.
    error_ = "the service did not listen within 20 s";
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> ServiceProcess::Stop() {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    ::kill(pid_, SIGTERM);
    for (int waited = 0; waited < 20000; waited += 10) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return status;
        }
        ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child was killed and reaped just above, so the destructor has nothing left to do.
    pid_ = 0;
    return std::nullopt;
}

StartedService::StartedService(const std::vector<std::string>& args,
                               const std::function<void()>& prepare) {
    std::vector<std::string> words{KOVA_ACCESSD};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // argv is complete before the fork, so the child has only prepare and the exec to run. A
    // failed fork leaves -1, which the checks for pid_ > 0 treat as no child.
    pid_ = ::fork();
    // If execv returns, _exit ends the child with 127 without running the exit handlers or
    // flushing the stdio buffers it inherited from the test.
    if (pid_ == 0) {
        if (prepare) {
            prepare();
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

StartedService::~StartedService() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> StartedService::WaitForExit(const std::optional<std::filesystem::path>& path) {
    // None can mean that the socket listens, that 20 s have passed, or that no child was left to
    // wait for.
    for (int waited = 0; pid_ > 0 && waited < 20000; waited += 10) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return status;
        }
        if (path && IsListening(path->string())) {
            break;
        }
        ::usleep(10000);
    }
    return std::nullopt;
}

std::optional<int> StartedService::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
    }
    // Without a path only the child's end cuts the wait short; a child that outlasts it stays for
    // the destructor to kill.
    return WaitForExit();
}

std::string ExitText(const std::optional<int>& status) {
    if (!status) {
        return "still running";
    }
    // On Linux a raw status of 256 reads as "exit 1" and one of 15 as "signal 15".
    if (WIFEXITED(*status)) {
        return "exit " + std::to_string(WEXITSTATUS(*status));
    }
    return "signal " + std::to_string(WTERMSIG(*status));
}

RawClient::RawClient(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A receive that gets nothing for 20 s fails, which ends the loop in Answer.
    const timeval patience{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        connectError_ = errno;
    }
}

RawClient::~RawClient() {
    Close();
}

bool RawClient::Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the test
    // program. A partly sent request counts as failed.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

void RawClient::EndSending() {
    ::shutdown(fd_, SHUT_WR);
}

void RawClient::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second Close, such as the destructor's, do nothing.
        fd_ = -1;
    }
}

bool RawClient::AnswersWithin(int ms) {
    pollfd ready{fd_, POLLIN, 0};
    int polled = 0;
    // A signal can interrupt the poll, which then starts again with the full ms.
    while ((polled = ::poll(&ready, 1, ms)) < 0 && errno == EINTR) {
    }
    return polled > 0;
}

std::string RawClient::Answer(int* descriptors) {
    std::string line;
    int count = 0;
    while (line.find('\n') == std::string::npos) {
        char buffer[64];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Received descriptors are marked close-on-exec, so a program started meanwhile does not
        // inherit them.
        const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        // After a failed receive the control buffer was not filled, so n is tested before a header
        // is read.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c != nullptr;
             c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // cmsg_len includes the header: where CMSG_LEN(0) is 16, a length of 24 leaves 8
                // bytes, which is two descriptors.
                const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < fds; ++i) {
                    int fd = -1;
                    // Copied byte by byte because CMSG_DATA need not be aligned for an int.
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    ::close(fd);
                    ++count;
                }
            }
        }
        // Zero is the peer's end and a negative value an error or timeout; what has arrived so far
        // is still returned.
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    if (descriptors != nullptr) {
        *descriptors = count;
    }
    return line.substr(0, line.find('\n'));
}

std::string AnswerAt(const std::filesystem::path& path) {
    RawClient client(path.string());
    if (client.connectError() != 0) {
        return "connect: " + std::string(std::strerror(client.connectError()));
    }
    client.Send("r " + std::to_string(::getpid()) + "\n");
    return client.Answer();
}

}  // namespace kova::test
