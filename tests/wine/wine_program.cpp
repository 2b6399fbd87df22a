/*
 * Runs Windows programs under Wine as child processes and exchanges text lines with them over
 * pipes. WinePrefix builds the environment and makes this process the parent of orphaned
 * descendants; WineProgram passes that environment to Spawn and keeps the pipe ends that feed and
 * read the program. Ending a program closes its input and waits for its exit, while ending the
 * prefix stops the Wine server and reaps whatever children are left. End programs before their
 * prefix, because the prefix reaps any child of this process and would take their exit statuses.
 */
#include "tests/wine/wine_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/file_descriptor.h"

extern char** environ;

namespace kova::wine {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a program may take to end once its input has, and Wine's
// processes once their server was told to end.
constexpr std::chrono::seconds kEndPatience{60};

// Starts argv with the environment; input and output, when not -1, become
// its standard input and output. The pid, or -1 with error set.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int input, int output, std::string& error) {
    // These pointers alias the caller's strings, so argv and environment must stay unchanged until
    // posix_spawn returns. Both arrays need a closing null pointer.
    std::vector<char*> args;
    for (const std::string& word : argv) {
        args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are opened close-on-exec, but the copy dup2 makes is not, so the child keeps
    // just the descriptors placed here.
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    }
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    }
    // This process ignores SIGPIPE (a program may end while a line is
    // written to it); Wine must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and takes args[0] as a path
    // without searching PATH.
    const int failed = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(failed);
        return -1;
    }
    return pid;
}

// Waits until pid has exited, at most patience; its wait status, or none.
std::optional<int> Reap(pid_t pid, std::chrono::seconds patience) {
    // Polls every 10 ms because waitpid has no timeout. The body runs before the deadline is
    // checked, so even zero patience collects a child that has already exited.
    const auto deadline = Clock::now() + patience;
    do {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        // A real error, such as ECHILD when the child was reaped elsewhere, gives none just as a
        // timeout does.
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return std::nullopt;
}

// Reaps every child that has exited; whether none is left.
bool ReapAll() {
    for (;;) {
        const pid_t done = ::waitpid(-1, nullptr, WNOHANG);
        if (done > 0 || (done < 0 && errno == EINTR)) {
            continue;
        }
        // waitpid gives 0 while children are still running, which makes this false; ECHILD means
        // there are no children at all.
        return done < 0 && errno == ECHILD;
    }
}

// Kills every child of this process, found by its parent id in /proc.
void KillChildren() {
    const std::string self = std::to_string(::getpid());
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may vanish between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...: the command name may hold anything.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || line.size() < close + 4) {
            continue;
        }
        // Four characters separate the last parenthesis from the parent id. For "42 (a) b) S 7
        // 42", skipping ") S " leaves "7 42", which is then cut to "7".
        std::string parent = line.substr(close + 4);
        parent = parent.substr(0, parent.find(' '));
        if (parent == self) {
            ::kill(std::stoi(name), SIGKILL);
        }
    }
}

// Drops the variables the constructor sets itself, and those that would tie Wine to the user's
// display, desktop directories or own Wine settings. An entry without '=' is judged whole.
bool DropFromWineEnvironment(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
           name.starts_with("WINE") || name.starts_with("XDG_");
}

}  // namespace

std::string WineLoader() {
    return KOVA_WINE_LOADER;
}

std::string WineServer() {
    return KOVA_WINESERVER;
}

std::string WineTargetProgram() {
    return KOVA_WINE_TARGET;
}

// dir_ must be declared before prefix_, which is built from it. As subreaper, this process
// inherits descendants whose parent has exited, so ReapAll and KillChildren can reach Wine's
// background processes too. Both this and the ignored SIGPIPE apply to the whole process.
WinePrefix::WinePrefix() : prefix_(dir_ / "prefix") {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path home = dir_ / "home";
    fs::create_directory(home);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!DropFromWineEnvironment(*entry)) {
            environment_.emplace_back(*entry);
        }
    }
    environment_.push_back("HOME=" + home.string());
    environment_.push_back("WINEPREFIX=" + prefix_.string());
    environment_.push_back("WINEDEBUG=-all");
    // No Mono or Gecko installer asked for, no menu entries or file types
    // written to the desktop's files.
    environment_.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d");
}

WinePrefix::~WinePrefix() {
    End();
}

bool WinePrefix::End() {
    if (ended_) {
        return true;
    }
    // Set before the work starts, so the destructor does nothing after an explicit call.
    ended_ = true;
    std::string error;
    const pid_t server = Spawn({WineServer(), "-k"}, environment_, -1, -1, error);
    if (server > 0) {
        // The result is not needed: the loop below judges by whether any children remain.
        Reap(server, kEndPatience);
    }
    const auto deadline = Clock::now() + kEndPatience;
    while (!ReapAll() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop may have stopped at its deadline, so the children are checked once more before
    // anything is killed.
    if (ReapAll()) {
        return true;
    }
    // Left behind: ended here all the same, and reported.
    KillChildren();
    const auto killed = Clock::now() + std::chrono::seconds(5);
    while (!ReapAll() && Clock::now() < killed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// On failure error_ holds the reason. Close-on-exec keeps these pipe ends out of other children; a
// stray copy of the write end would stop the program from seeing the end of its input.
WineProgram::WineProgram(const WinePrefix& prefix, const std::string& program) {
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
    const pid_t pid =
        Spawn({WineLoader(), program}, prefix.Environment(), input[0], output[1], error_);
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends are closed here by now. If output[1] stayed open, reading would not report
    // end of file once the program is gone.
    input_ = input[1];
    output_ = output[0];
    if (pid > 0) {
        pid_ = pid;
    }
}

WineProgram::~WineProgram() {
    End();
}

// Text past the first newline stays in pending_ for the next call: after reading "ab\r\ncd" this
// returns "ab" and keeps "cd". A buffered line is returned even with no patience left, and a
// partial one is kept on timeout.
std::optional<std::string> WineProgram::ReadLine(std::chrono::seconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (line.ends_with('\r')) {
                line.pop_back();  // the C runtime's text mode ends lines with CR LF
            }
            return line;
        }
        // Recomputed on each pass, so patience bounds the whole call even if the line arrives in
        // small pieces.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (output_ < 0 || left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{output_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;  // with the time that is left
        }
        if (polled <= 0) {
            return std::nullopt;
        }
        char buffer[256];
        const ssize_t n = RetryInterrupted([&] { return ::read(output_, buffer, sizeof buffer); });
        // Zero is end of file; a last line without its newline is not returned.
        if (n <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// False if the input is closed or not all the text was written. With SIGPIPE ignored, writing to a
// program that has ended fails instead of killing this process.
bool WineProgram::WriteLine(std::string_view line) {
    const std::string text = std::string(line) + '\n';
    if (input_ < 0) {
        return false;
    }
    return TransferAll(text.size(), [&](std::size_t done) {
               return ::write(input_, text.data() + done, text.size() - done);
           }) == text.size();
}

// Closing the input comes first, since end of file is what tells the program to finish. The result
// is the raw wait status, so exit code 3 arrives as 768; it is none if nothing was running or the
// program had to be killed.
std::optional<int> WineProgram::End() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    std::optional<int> status;
    if (pid_ > 0) {
        status = Reap(pid_, kEndPatience);
        if (!status) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Cleared so that a later call cannot signal an unrelated process that reuses the id.
        pid_ = 0;
    }
    // Closed only after the exit, so the program can still write while it finishes.
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    return status;
}

}  // namespace kova::wine
