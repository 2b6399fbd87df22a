/*
 * Runs child processes with a controlled set-up and brings back how they ended. The constructor
 * forks; StartChild, in the child, arranges descriptors, environment and the caller's set-up
 * before the exec, and sends a failed step back over a close-on-exec pipe that a successful exec
 * closes silently. pid_ holds the child from a good start until it is reaped, either by
 * WaitForExit or by Kill, which the destructor calls. RunToEnd builds on this by reading the
 * output through a pipe of its own, and WaitUntil supplies the polling behind WaitForExit.
 */
#include "tests/installed/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace kova::test {

namespace {

using Clock = std::chrono::steady_clock;

// What the child reports on its pipe when its set-up refused; any other
// report is the errno of a failed step.
constexpr int kSetUpRefused = -1;

[[noreturn]] void Report(int pipe, int code) {
    [[maybe_unused]] const ssize_t ignored = ::write(pipe, &code, sizeof code);
    ::_exit(127);
}

// In the child: the descriptors in place, the environment, the caller's
// set-up, then the program. Each descriptor it keeps is first moved above
// those it is to get, so that placing one cannot overwrite another.
[[noreturn]] void StartChild(const Launch& launch, std::vector<char*>& argv,
                             std::vector<std::string>& environment, int input, int output,
                             int report, pid_t parent) {
    // With two descriptors to pass, 3 and 4 are the targets and firstFree is 5, so the copies
    // start at 5.
    const int firstFree = 3 + static_cast<int>(launch.descriptors.size());
    const auto lift = [&](int fd) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
        if (moved < 0) {
            Report(report, errno);
        }
        return moved;
    };
    report = lift(report);
    input = lift(input);
    output = lift(output);
    std::vector<int> passed;
    for (const int fd : launch.descriptors) {
        passed.push_back(lift(fd));
    }
    // dup2 leaves close-on-exec off on the new number, so these survive the exec while the lifted
    // copies do not.
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(output, STDERR_FILENO) < 0) {
        Report(report, errno);
    }
    for (std::size_t i = 0; i < passed.size(); ++i) {
        if (::dup2(passed[i], 3 + static_cast<int>(i)) < 0) {
            Report(report, errno);
        }
    }
    // Nothing else of the test's reaches the program (the package check's
    // lock among them).
    if (::close_range(static_cast<unsigned>(firstFree), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // The range was only marked close-on-exec, not closed, so the report pipe in it still
        // works here and up to the exec.
        Report(report, errno);
    }
    ::clearenv();
    // putenv keeps the pointer itself instead of a copy. The strings live in the constructor's
    // frame, which stays in place because this function never returns.
    for (std::string& entry : environment) {
        ::putenv(entry.data());
    }
    // A set-up that waits dies with the test too; set again below, as a
    // change of ids clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    if (launch.prepare && !launch.prepare()) {
        Report(report, kSetUpRefused);
    }
    if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0) {
        Report(report, errno);
    }
    // The parent check catches a test that died before the prctl, since no signal would come for
    // that death.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    Report(report, errno);
}

}  // namespace

Program::Program(const Launch& launch) : Program(launch, -1) {}

Program::Program(const Launch& launch, int outputPipe) {
    if (launch.argv.empty()) {
        error_ = "no program named";
        return;
    }
    std::vector<std::string> words = launch.argv;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = launch.environment;

    const char* outputPath = launch.output.empty() ? "/dev/null" : launch.output.c_str();
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A given pipe is duplicated, so the close below ends this copy and the caller's own stays
    // open.
    const int output = outputPipe >= 0
                           ? ::fcntl(outputPipe, F_DUPFD_CLOEXEC, 0)
                           : ::open(outputPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int report[2] = {-1, -1};
    if (input < 0 || output < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        error_ = std::string("cannot set up ") + argv[0] + ": " + std::strerror(errno);
        ::close(input);
        ::close(output);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        StartChild(launch, argv, environment, input, output, report[1], parent);
    }
    // Kept at once, as the closes may change errno.
    const int forkError = errno;
    ::close(input);
    ::close(output);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        error_ = std::string("fork: ") + std::strerror(forkError);
        return;
    }
    // The report's pipe closes at the exec; a code on it means there was none.
    int code = 0;
    ssize_t n = 0;
    // Blocks until the child's end closes: an exec gives 0 bytes, a reported failure gives one
    // int. The parent's write end had to be closed first, or the end would never come. Without
    // waitForStart n stays 0 and the start counts as good.
    while (launch.waitForStart && (n = ::read(report[0], &code, sizeof code)) < 0 &&
           errno == EINTR) {
    }
    ::close(report[0]);
    if (n == sizeof code) {
        ::waitpid(child, nullptr, 0);
        error_ = std::string(argv[0]) + " did not start: " +
                 (code == kSetUpRefused ? "its set-up failed (see its output)"
                                        : std::string(std::strerror(code)));
        return;
    }
    pid_ = child;
}

Program::~Program() {
    Kill();
}

std::optional<int> Program::WaitForExit(std::chrono::milliseconds patience) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    std::optional<int> status;
    WaitUntil(
        [&] {
            int code = 0;
            if (::waitpid(pid_, &code, WNOHANG) == pid_) {
                status = code;
            }
            return status.has_value();
        },
        patience);
    // The status is handed out once: the child is reaped, so later calls give none, and its
    // number, which the system may reuse, is not signalled by mistake.
    if (status) {
        pid_ = 0;
    }
    return status;
}

void Program::Signal(int signal) const {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

void Program::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
}

std::optional<int> RunToEnd(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment,
                            std::chrono::milliseconds patience, std::string* output) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    // waitForStart keeps its default of true, so a program that could not be run leaves pid() at 0
    // and skips the loop.
    Program program(Launch{.argv = argv, .environment = environment}, pipe[1]);
    ::close(pipe[1]);
    const Clock::time_point deadline = Clock::now() + patience;
    std::string text;
    while (program.pid() != 0) {
        // Worked out anew each round, so patience bounds the whole run: of 60000 ms with 45000
        // gone, poll waits at most 15000.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (output != nullptr) {
        *output = text;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The output can end before the program does, so the rest of the time goes to its exit. One
    // that still runs after that is killed by program's destructor on return.
    return program.WaitForExit(std::max(left, std::chrono::milliseconds(0)));
}

bool ExitedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string DescribeStatus(const std::optional<int>& status) {
    if (!status) {
        return "still running";
    }
    if (WIFEXITED(*status)) {
        return "exit code " + std::to_string(WEXITSTATUS(*status));
    }
    if (WIFSIGNALED(*status)) {
        return std::string("ended by ") + ::sigabbrev_np(WTERMSIG(*status));
    }
    return "wait status " + std::to_string(*status);
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(std::string(path != nullptr ? path : "") +
                               ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty() || folder[0] != '/') {
            continue;  // a relative entry would depend on where the test runs
        }
        const std::string candidate = folder + "/" + name;
        struct stat file {};
        // A folder can have execute permission too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// The condition is asked before the clock is read, so a patience of zero still asks once.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kova::test
