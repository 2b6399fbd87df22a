#include "tests/support/child_process.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

extern char** environ;

namespace kova::test {

int AddressRandomization() {
    int level = 0;
    std::ifstream("/proc/sys/kernel/randomize_va_space") >> level;
    return (::personality(0xFFFFFFFF) & ADDR_NO_RANDOMIZE) != 0 ? 0 : level;
}

namespace {

// Bounds every wait on a child, so that a broken one fails a test instead
// of hanging it.
constexpr int kPatienceMs = 20000;

// Waits at most ms for pid to exit; whether it is gone. Its wait status
// goes to status when it was reaped here.
bool Reap(pid_t pid, int ms, std::optional<int>& status) {
    // Polls in steps of 5 ms, as waitpid takes no timeout. The count adds up sleeps, not real
    // time: ms = 2000 gives up to 401 tries.
    for (int waited = 0; waited <= ms; waited += 5) {
        int code = 0;
        const pid_t done = ::waitpid(pid, &code, WNOHANG);
        if (done == pid) {
            status = code;
            return true;
        }
        // A child still running gives 0 and the loop goes on. An error such as ECHILD means there
        // is nothing left to wait for: that counts as gone, with status left empty.
        if (done < 0 && errno != EINTR) {
            return true;
        }
        ::usleep(5000);
    }
    return false;
}

bool Reap(pid_t pid, int ms) {
    std::optional<int> ignored;
    return Reap(pid, ms, ignored);
}

// A child by clone3, with the process id asked for. Between the clone and
// the exec only calls safe after a fork are made.
pid_t CloneWithPid(pid_t wanted, int input, int output, const char* directory, char* const argv[]) {
    pid_t id = wanted;
    clone_args args{};
    // Without SIGCHLD as its exit signal, the child would be invisible to a plain waitpid.
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&id);
    args.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        if (directory != nullptr && ::chdir(directory) != 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    return child < 0 ? -1 : static_cast<pid_t>(child);
}

}  // namespace

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           std::string directory, pid_t wantedPid, Output kept) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t child = -1;
    if (wantedPid != 0) {
        child = CloneWithPid(wantedPid, input[0], output[1],
                             directory.empty() ? nullptr : directory.c_str(), argv.data());
        if (child < 0) {
            error_ = std::string("clone3 with a chosen pid: ") + std::strerror(errno);
        }
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        if (!directory.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        }
        const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            error_ = "cannot start " + program + ": " + std::strerror(spawned);
            child = -1;
        }
    }
    ::close(input[0]);
    ::close(output[1]);
    stdinFd_ = input[1];
    if (child < 0) {
        ::close(output[0]);
        return;
    }
    pid_ = child;

    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd ready{output[0], POLLIN, 0};
        if (::poll(&ready, 1, kPatienceMs) <= 0) {
            break;
        }
        char buffer[128];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t newline = text.find('\n');
    line_ = text.substr(0, newline);
    if (kept == Output::Lines && newline != std::string::npos) {
        stdoutFd_ = output[0];
        unread_ = text.substr(newline + 1);
    } else {
        ::close(output[0]);
    }
    if (newline == std::string::npos || !line_.starts_with(std::to_string(child))) {
        Refuse(program + " did not report ready: \"" + text + "\"");
    }
}

ChildProcess::~ChildProcess() {
    End();
}

void ChildProcess::Refuse(std::string why) {
    error_ = std::move(why);
    Kill();
}

bool ChildProcess::Send(std::string_view text) {
    // A pipe may take part of the text: of 10 bytes with 4 written, the next round sends 6. Once
    // the input is closed, the result is true just for empty text.
    while (!text.empty() && stdinFd_ >= 0) {
        const ssize_t n = ::write(stdinFd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
}

std::optional<std::string> ChildProcess::ReadLine() {
    while (unread_.find('\n') == std::string::npos) {
        pollfd ready{stdoutFd_, POLLIN, 0};
        if (stdoutFd_ < 0 || ::poll(&ready, 1, kPatienceMs) <= 0) {
            return std::nullopt;
        }
        char buffer[256];
        const ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        unread_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t newline = unread_.find('\n');
    std::string line = unread_.substr(0, newline);
    unread_.erase(0, newline + 1);
    return line;
}

void ChildProcess::CloseStdin() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
}

std::optional<int> ChildProcess::WaitForExit() {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    std::optional<int> status;
    if (!Reap(pid_, kPatienceMs, status)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Zeroed whatever the outcome: the id may now go to another process, which a later Kill() must
    // not hit.
    pid_ = 0;
    return status;
}

std::optional<int> ChildProcess::Stop() {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    ::kill(pid_, SIGTERM);
    return WaitForExit();
}

void ChildProcess::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Reap(pid_, kPatienceMs);
        pid_ = 0;
    }
}

void ChildProcess::End() {
    CloseStdin();
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
        stdoutFd_ = -1;
    }
    if (pid_ > 0) {
        if (!Reap(pid_, 2000)) {
            ::kill(pid_, SIGTERM);
            if (!Reap(pid_, 2000)) {
                Kill();
            }
        }
        pid_ = 0;
    }
}

std::string DemoTargetProgram() {
    return KOVA_DEMO_TARGET;
}

DemoProcess::DemoProcess() : ChildProcess(DemoTargetProgram(), {"--exit-on-stdin-eof"}) {
    // The base class accepts a line that merely begins with the pid; here it must be the whole
    // line. A pid() of 0 means the start was already refused, and its error is kept.
    if (pid() != 0 && line() != std::to_string(pid())) {
        Refuse("the demo target did not report ready: \"" + line() + "\"");
    }
}

DemoProcess::~DemoProcess() {
    // Runs before the base destructor, while the input is still open, so SIGTERM comes first.
    // End() then finds pid_ at 0 and just closes the input.
    Stop();
}

pid_t ReapedChildPid() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    if (child == 0) {
        ::_exit(0);
    }
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    return child;
}

UnreapedChild::UnreapedChild() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    if (child < 0) {
        return;
    }
    // Waited for without reaping: it stays a zombie with its /proc entry.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) {
        pid_ = child;
    } else {
        ::waitpid(child, nullptr, 0);
    }
}

UnreapedChild::~UnreapedChild() {
    if (pid_ > 0) {
        ::waitpid(pid_, nullptr, 0);
    }
}

ForkedChild::ForkedChild(const std::function<std::uintptr_t()>& setUp) {
    int ready[2];
    int input[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(input, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(input[1]);
        const std::uintptr_t address = setUp();
        if (::write(ready[1], &address, sizeof address) != sizeof address || address == 0) {
            ::_exit(1);
        }
        char sink[64];
        while (::read(input[0], sink, sizeof sink) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(input[0]);
    input_ = input[1];
    std::uintptr_t address = 0;
    if (child > 0 && ::read(ready[0], &address, sizeof address) == sizeof address && address != 0) {
        pid_ = child;
        address_ = address;
    } else if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
}

ForkedChild::~ForkedChild() {
    if (input_ >= 0) {
        ::close(input_);
    }
    if (pid_ > 0) {
        std::optional<int> status;
        if (!Reap(pid_, kPatienceMs, status)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

std::uintptr_t MapAroundANoAccessPage(std::uint8_t (*byteOf)(std::size_t offset)) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped =
        ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return 0;
    }
    auto* const bytes = static_cast<std::uint8_t*>(mapped);
    for (std::size_t offset = 0; offset < 3 * page; ++offset) {
        bytes[offset] = byteOf(offset);
    }
    if (::mprotect(bytes + page, page, PROT_NONE) != 0) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(mapped);
}

}  // namespace kova::test
