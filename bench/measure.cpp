#include "bench/measure.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kova::bench {

namespace {

pid_t TracerOf(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("TracerPid:")) {
            return static_cast<pid_t>(std::strtol(line.c_str() + 10, nullptr, 10));
        }
    }
    return 0;
}

}  // namespace

double StatusMiB(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
        }
    }
    return 0;
}

PeakWatch::PeakWatch() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = StatusMiB("VmRSS");
}

double PeakWatch::Peak() const {
    return StatusMiB("VmHWM");
}

std::optional<std::string> FindStrace() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/strace";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

pid_t AttachStrace(const std::string& strace, const std::vector<std::string>& options,
                   const std::string& out, pid_t traced) {
    std::vector<std::string> arguments{strace, "-qq"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const std::string& more : {std::string("-o"), out, std::string("-p")}) {
        arguments.push_back(more);
    }
    arguments.push_back(std::to_string(traced));
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    pid_t tracer = 0;
    const int spawned =
        ::posix_spawn(&tracer, strace.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    // Attached once this thread names it as its tracer; a pause lets it
    // start following the calls.
    const pid_t self = ::gettid();
    for (int k = 0; k < 5000 && TracerOf(self) != tracer; ++k) {
        ::usleep(1000);
    }
    ::usleep(100'000);
    return tracer;
}

void DetachStrace(pid_t tracer) {
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
}

}  // namespace kova::bench
