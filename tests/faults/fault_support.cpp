#include "tests/faults/fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kova::faults {

namespace {

// Bounds every wait on a child, so that a broken one fails a test instead
// of hanging it.
constexpr int kPatienceMs = 20000;

// Qt's event dispatchers wake their threads through these; they come and go
// with Qt's own threads (a pool thread ends after half a minute idle), not
// with anything the program opens.
constexpr std::string_view kEventFd = "anon_inode:[eventfd]";

// Reaps pid, waiting at most ms; whether it was reaped.
bool Reap(pid_t pid, int ms) {
    for (int waited = 0; waited <= ms; waited += 5) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        ::usleep(5000);
    }
    return false;
}

// A child by clone3, with the process id asked for. Between the clone and
// the exec only calls safe after a fork are made.
pid_t CloneWithPid(pid_t wanted, int input, int output, const char* directory, char* const argv[]) {
    pid_t id = wanted;
    clone_args args{};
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
                           std::string directory, pid_t wantedPid) {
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
    ::close(output[0]);
    const std::size_t newline = text.find('\n');
    line_ = text.substr(0, newline);
    if (newline == std::string::npos || !line_.starts_with(std::to_string(child))) {
        error_ = program + " did not report ready: \"" + text + "\"";
        Kill();
    }
}

ChildProcess::~ChildProcess() {
    Stop();
}

void ChildProcess::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Reap(pid_, kPatienceMs);
        pid_ = 0;
    }
}

void ChildProcess::Stop() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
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

std::string FaultChildProgram() {
    return KOVA_FAULT_CHILD;
}

std::string DemoTargetProgram() {
    return KOVA_DEMO_TARGET;
}

std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> found;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        throw std::runtime_error("cannot list /proc/self/fd");
    }
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) {
            continue;
        }
        char target[PATH_MAX] = {};
        const ssize_t n = ::readlinkat(own, entry->d_name, target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == kEventFd) {
            continue;
        }
        found.push_back(name + " -> " +
                        (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    ::closedir(directory);
    return found;
}

std::vector<std::string> DescriptorsOf(pid_t pid) {
    const std::string prefix = "/proc/" + std::to_string(pid) + "/";
    std::vector<std::string> found;
    for (const std::string& descriptor : OpenDescriptors()) {
        if (descriptor.find(" -> " + prefix) != std::string::npos) {
            found.push_back(descriptor);
        }
    }
    return found;
}

std::vector<std::uint8_t> PeekMemory(pid_t pid, std::uint64_t address, std::size_t count) {
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes(count);
    const ssize_t n = ::pread(fd, bytes.data(), count, static_cast<off_t>(address));
    ::close(fd);
    if (n != static_cast<ssize_t>(count)) {
        return {};
    }
    return bytes;
}

void FaultApi::After(Kind kind, int nth, std::function<void()> action) {
    triggerAt_[kind] = counts_[kind] + nth;
    actions_[kind] = std::move(action);
}

void FaultApi::Counted(Kind kind) {
    if (++counts_[kind] == triggerAt_[kind] && actions_[kind]) {
        triggerAt_[kind] = 0;
        const std::function<void()> action = std::move(actions_[kind]);
        actions_[kind] = nullptr;
        action();
    }
}

target::HANDLE FaultApi::OpenProcess(std::uint32_t desiredAccess, bool inheritHandle,
                                     std::uint32_t processId) {
    const target::HANDLE handle = inner_.OpenProcess(desiredAccess, inheritHandle, processId);
    Counted(Open);
    return handle;
}

std::uint32_t FaultApi::ReadProcessMemory(target::HANDLE process, std::uint32_t address,
                                          std::span<std::uint8_t> destination) {
    const std::uint32_t n = inner_.ReadProcessMemory(process, address, destination);
    Counted(Read);
    return n;
}

std::uint32_t FaultApi::WriteProcessMemory(target::HANDLE process, std::uint32_t address,
                                           std::span<const std::uint8_t> source) {
    const std::uint32_t n = inner_.WriteProcessMemory(process, address, source);
    Counted(Write);
    return n;
}

std::uint32_t FaultApi::VirtualQueryEx(target::HANDLE process, std::uint32_t address,
                                       target::MEMORY_BASIC_INFORMATION& info) {
    const std::uint32_t n = inner_.VirtualQueryEx(process, address, info);
    Counted(Query);
    return n;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kova-faults-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what)
    : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
              std::fprintf(stderr, "watchdog: %s still running after %lld s; ending the run\n",
                           what.c_str(), static_cast<long long>(limit.count()));
              std::abort();
          }
      }) {}

Watchdog::~Watchdog() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_one();
    thread_.join();
}

}  // namespace kova::faults
