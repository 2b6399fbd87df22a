#include "bench/run_quietly.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace kova::bench {

pid_t SpawnQuietly(std::vector<std::string> arguments, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : 0;
}

RunResult RunQuietly(std::vector<std::string> arguments, const std::string& output) {
    RunResult result;
    const pid_t child = SpawnQuietly(std::move(arguments), output);
    if (child == 0) {
        return result;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) == child) {
        result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    return result;
}

}  // namespace kova::bench
