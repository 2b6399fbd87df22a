/*
 * Spawns the target with pipes on its standard input and output, then reads its first line to
 * learn that it is ready. pid_ is nonzero only while a child is still to be reaped: WaitForExit
 * clears it on each return, so a later Stop or the destructor sends no signal to an id that may
 * belong to another process by then.
 */
#include "tests/target/demo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kova::test {

namespace {

// Bounds waits on the target only so a broken one cannot hang the suite.
constexpr int kPatienceMs = 20000;

}  // namespace

DemoProcess::DemoProcess() {
    int input[2];
    int output[2];
    // Close-on-exec keeps the parent's ends out of the child; the dup2 copies lose the flag. A
    // child holding the write end of its own input would never see it end.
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char program[] = KOVA_DEMO_TARGET;
    char flag[] = "--exit-on-stdin-eof";
    char* argv[] = {program, flag, nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // Kept even when the spawn failed, as the destructor then closes it.
    stdinFd_ = input[1];
    if (spawned != 0) {
        error_ = std::string("cannot start " KOVA_DEMO_TARGET ": ") + std::strerror(spawned);
        ::close(output[0]);
        return;
    }
    pid_ = child;

    std::string line;
    // A read may return part of the line, so pieces are joined until the newline. On timeout or
    // end of output the partial line fails the comparison below.
    while (line.find('\n') == std::string::npos) {
        pollfd ready{output[0], POLLIN, 0};
        if (::poll(&ready, 1, kPatienceMs) <= 0) {
            break;
        }
        char buffer[64];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    if (line != std::to_string(child) + "\n") {
        error_ = "the demo target did not report ready: \"" + line + "\"";
        Stop();
        pid_ = 0;
    }
}

DemoProcess::~DemoProcess() {
    if (pid_ != 0) {
        Stop();
    }
    CloseStdin();
}

void DemoProcess::CloseStdin() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
}

std::optional<int> DemoProcess::WaitForExit() {
    if (pid_ == 0) {
        return std::nullopt;
    }
    // 10 ms a step, so about 2000 tries before SIGKILL.
    for (int waited = 0; waited < kPatienceMs; waited += 10) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done > 0) {
            pid_ = 0;
            return status;
        }
        if (done < 0 && errno != EINTR) {
            pid_ = 0;
            return std::nullopt;
        }
        ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return std::nullopt;
}

std::optional<int> DemoProcess::Stop() {
    if (pid_ == 0) {
        return std::nullopt;
    }
    ::kill(pid_, SIGTERM);
    return WaitForExit();
}

// Once waitpid returns, the id names no process until the kernel reuses it. A failed fork gives
// -1.
pid_t ReapedChildPid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    return child;
}

}  // namespace kova::test
