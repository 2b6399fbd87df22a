// What the fault tests share: starting and ending target processes, the own
// process's descriptors, a process-access interface that lets a test step in
// part-way through an operation, temporary directories and a watchdog.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "target/process_api.h"

namespace kova::faults {

// A program started for a test, with a pipe on its standard input. It is
// ready once it has printed its first line; it ends with the test.
class ChildProcess {
  public:
    // program: a path, or one relative to directory; args follow argv[0],
    // which is program. directory: where it starts; empty: here.
    // wantedPid: the id it is to have (clone3 with set_tid); 0: any.
    ChildProcess(std::string program, std::vector<std::string> args, std::string directory = {},
                 pid_t wantedPid = 0);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // 0 when the start failed; error() says why.
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    const std::string& line() const { return line_; }  // the first line, without '\n'

    // SIGKILL and reap: its id is free for reuse afterwards.
    void Kill();
    // End of input, then SIGTERM, then SIGKILL, each waited for a bounded time.
    void Stop();

  private:
    pid_t pid_ = 0;
    int stdinFd_ = -1;
    std::string error_;
    std::string line_;
};

// The path of the fault child and of the demo target.
std::string FaultChildProgram();
std::string DemoTargetProgram();

// The own process's open descriptors ("fd -> what it names"), but for the
// eventfds Qt keeps for its threads.
std::vector<std::string> OpenDescriptors();
// Those naming anything under /proc/<pid>/.
std::vector<std::string> DescriptorsOf(pid_t pid);

// The bytes of another process's memory read past the program, through its
// /proc/PID/mem (which reads even pages the process itself may not); empty
// when that fails.
std::vector<std::uint8_t> PeekMemory(pid_t pid, std::uint64_t address, std::size_t count);

// A process-access interface that passes every call on and counts the
// memory calls, running a test's action right after the nth of a kind.
class FaultApi : public target::ProcessApi {
  public:
    enum Kind { Open, Read, Write, Query, kKinds };

    explicit FaultApi(target::ProcessApi& inner) : inner_(inner) {}

    // Runs action once, after the nth call (counted from now) of kind.
    void After(Kind kind, int nth, std::function<void()> action);
    int Count(Kind kind) const { return counts_[kind]; }

    target::HANDLE OpenProcess(std::uint32_t desiredAccess, bool inheritHandle,
                               std::uint32_t processId) override;
    std::uint32_t ReadProcessMemory(target::HANDLE process, std::uint32_t address,
                                    std::span<std::uint8_t> destination) override;
    std::uint32_t WriteProcessMemory(target::HANDLE process, std::uint32_t address,
                                     std::span<const std::uint8_t> source) override;
    std::uint32_t VirtualQueryEx(target::HANDLE process, std::uint32_t address,
                                 target::MEMORY_BASIC_INFORMATION& info) override;
    bool CloseHandle(target::HANDLE handle) override { return inner_.CloseHandle(handle); }
    void GetSystemInfo(target::SYSTEM_INFO& info) override { inner_.GetSystemInfo(info); }
    target::HANDLE GetCurrentProcess() override { return inner_.GetCurrentProcess(); }
    bool SetPriorityClass(target::HANDLE process, std::uint32_t priorityClass) override {
        return inner_.SetPriorityClass(process, priorityClass);
    }
    target::HMODULE LoadLibraryA(std::string_view fileName) override {
        return inner_.LoadLibraryA(fileName);
    }
    target::FARPROC GetProcAddress(target::HMODULE module, std::string_view procName) override {
        return inner_.GetProcAddress(module, procName);
    }

  private:
    void Counted(Kind kind);

    target::ProcessApi& inner_;
    int counts_[kKinds] = {};
    int triggerAt_[kKinds] = {};  // 0: none
    std::function<void()> actions_[kKinds];
};

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Ends the whole test program with a message when it is still alive after
// the time given: a hang fails the run instead of holding it up.
class Watchdog {
  public:
    Watchdog(std::chrono::seconds limit, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace kova::faults
