// What the fault tests share: the fault child beside the demo target, the
// own process's descriptors, a process-access interface that lets a test
// step in part-way through an operation, and a watchdog; the child processes
// and temporary directories of all the tests under their short names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "target/forwarding_process_api.h"
#include "target/process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace kova::faults {

using test::ChildProcess;
using test::DemoTargetProgram;
using test::TempDir;

// The path of the fault child.
std::string FaultChildProgram();

// The own process's open descriptors ("fd -> what it names"), but for the
// eventfds Qt keeps for its threads.
std::vector<std::string> OpenDescriptors();
// Those naming anything under /proc/<pid>/.
std::vector<std::string> DescriptorsOf(pid_t pid);

// The bytes of another process's memory read past the program, through its
// /proc/PID/mem (which reads even pages the process itself may not); empty
// when that fails.
std::vector<std::uint8_t> PeekMemory(pid_t pid, std::uint64_t address, std::size_t count);

// The 32-bit view of a system, with the bounds the system gives for it.
inline AddressSpace Space32(target::ProcessApi& api) {
    return AddressSpace(ViewWidth::Bits32, api.ApplicationAddressBounds(ViewWidth::Bits32));
}

// A process-access interface that passes every call on and counts the
// memory calls, running a test's action right after the nth of a kind.
class FaultApi : public target::ForwardingProcessApi {
  public:
    enum Kind { Open, Read, Write, Query, kKinds };

    using ForwardingProcessApi::ForwardingProcessApi;

    // Runs action once, after the nth call (counted from now) of kind.
    void After(Kind kind, int nth, std::function<void()> action);
    int Count(Kind kind) const { return counts_[kind]; }

    target::HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                               const AddressSpace& space) override;
    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override;
    std::uint32_t WriteProcessMemory(target::HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override;
    std::optional<target::RegionInfo> VirtualQueryEx(target::HANDLE process,
                                                     Address address) override;

  private:
    void Counted(Kind kind);

    int counts_[kKinds] = {};
    int triggerAt_[kKinds] = {};  // 0: none
    std::function<void()> actions_[kKinds];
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
