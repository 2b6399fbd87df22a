/*
 * Gives the fault tests two outside views, of this process's open descriptors and of another
 * process's memory, both read from /proc, and two ways to control a run. FaultApi forwards each
 * memory call, then counts it by kind, and an action armed beforehand runs inside the call that
 * reaches its count. Watchdog aborts the program from a second thread unless it is destroyed in
 * time.
 */
#include "tests/faults/fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kova::faults {

namespace {

// Qt's event dispatchers wake their threads through these; they come and go
// with Qt's own threads (a pool thread ends after half a minute idle), not
// with anything the program opens.
constexpr std::string_view kEventFd = "anon_inode:[eventfd]";

}  // namespace

std::string FaultChildProgram() {
    return KOVA_FAULT_CHILD;
}

std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> found;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        throw std::runtime_error("cannot list /proc/self/fd");
    }
    // The listing opens a descriptor of its own, which is gone again after closedir; it is left
    // out so that two listings can be compared.
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) {
            continue;
        }
        char target[PATH_MAX] = {};
        // The link is read relative to the open directory. When that fails the entry stays in the
        // list as "?", so a descriptor is still counted.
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
    // The closing slash keeps pid 12 from matching /proc/123/mem.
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
    // A partial read counts as failure: 0x800 bytes asked for and 0x400 read gives an empty
    // result, not a half-filled one.
    if (n != static_cast<ssize_t>(count)) {
        return {};
    }
    return bytes;
}

void FaultApi::After(Kind kind, int nth, std::function<void()> action) {
    // With 5 reads counted so far, nth 2 sets the trigger to 7. Arming a kind again replaces the
    // action still waiting for it.
    triggerAt_[kind] = counts_[kind] + nth;
    actions_[kind] = std::move(action);
}

void FaultApi::Counted(Kind kind) {
    if (++counts_[kind] == triggerAt_[kind] && actions_[kind]) {
        // Disarmed and moved to a local before it runs, so the action can make calls through this
        // object without starting itself again, and can arm a new action of the same kind without
        // destroying the one running.
        triggerAt_[kind] = 0;
        const std::function<void()> action = std::move(actions_[kind]);
        actions_[kind] = nullptr;
        action();
    }
}

target::HANDLE FaultApi::OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                                     const AddressSpace& space) {
    // The real call comes first, so the action finds it completed and can't change the result
    // already held. Failed calls count too.
    const target::HANDLE handle =
        ForwardingProcessApi::OpenProcess(desiredAccess, processId, space);
    Counted(Open);
    return handle;
}

std::uint32_t FaultApi::ReadProcessMemory(target::HANDLE process, Address address,
                                          std::span<std::uint8_t> destination) {
    const std::uint32_t n = ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    Counted(Read);
    return n;
}

std::uint32_t FaultApi::WriteProcessMemory(target::HANDLE process, Address address,
                                           std::span<const std::uint8_t> source) {
    const std::uint32_t n = ForwardingProcessApi::WriteProcessMemory(process, address, source);
    Counted(Write);
    return n;
}

std::optional<target::RegionInfo> FaultApi::VirtualQueryEx(target::HANDLE process,
                                                           Address address) {
    const std::optional<target::RegionInfo> info =
        ForwardingProcessApi::VirtualQueryEx(process, address);
    Counted(Query);
    return info;
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what)
    : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          // The predicate is tested before the first wait, so a finish signalled before this
          // thread got here isn't missed, and a spurious wakeup doesn't end the wait.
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
    // The thread uses the mutex, the condition and the flag, so it must have ended before they are
    // destroyed.
    thread_.join();
}

}  // namespace kova::faults
