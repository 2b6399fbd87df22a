// A simulated system of processes behind the process-access interface, for
// tests of the whole program. It agrees with the Linux backend wherever the
// program could tell them apart: pid 0 never opens, reads stop at the first
// unreadable byte, writes need write access and writable pages, gaps are
// free regions up to the next region or the highest application address of
// the handle's space, and nothing past the end of that space is read or
// written. Regions lie anywhere below 2^48.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "target/process_api.h"

namespace kova::target {

class SimulatedProcess {
  public:
    static constexpr std::uint32_t kPageSize = 0x1000;

    // Adds a region of whole pages (size rounded up) at a page-aligned base,
    // filled with fill, or with contents followed by zeros. Throws
    // std::invalid_argument for an unaligned base, an empty region, one
    // running past 2^48 or one overlapping another. The region is readable
    // when committed with a readable protection and without PAGE_GUARD;
    // writable likewise. A reserved region reports Protect 0, as Windows
    // does, and is neither.
    SimulatedProcess& AddRegion(Address base, std::uint32_t size, std::uint32_t protect,
                                std::uint32_t state = MEM_COMMIT, std::uint8_t fill = 0);
    SimulatedProcess& AddRegion(Address base, std::uint32_t size, std::uint32_t protect,
                                std::uint32_t state, std::span<const std::uint8_t> contents);
    // Gives the region at base the name the system reports for it (a file's
    // path, "[heap]"). Throws std::out_of_range where no region starts.
    SimulatedProcess& NameRegion(Address base, std::string name);

    // Gives the region at base another protection, as mprotect or
    // VirtualProtect would. Throws std::out_of_range where no region starts.
    SimulatedProcess& Protect(Address base, std::uint32_t protect);
    // Takes the region at base away, as munmap would. Throws
    // std::out_of_range where no region starts.
    SimulatedProcess& Unmap(Address base);

    // While set, OpenProcess fails for this process (access denied).
    void SetRefuseOpen(bool refuse) { refuseOpen_ = refuse; }

    // The simulated bytes, whatever the protection, for test assertions and
    // set-up; under the system's lock, as every change here is, so a test
    // may look and poke while another thread (the holds') calls the
    // interface. Throws std::out_of_range where no region lies.
    std::vector<std::uint8_t> Peek(Address address, std::uint32_t count) const;
    void Poke(Address address, std::span<const std::uint8_t> bytes);

    ProcessId Pid() const { return pid_; }
    const std::string& Name() const { return name_; }

  private:
    friend class SimulatedProcessApi;

    struct Region {
        Address base = 0;
        Address end = 0;
        std::uint32_t protect = 0;
        std::uint32_t state = 0;
        std::string name;
        std::vector<std::uint8_t> bytes;

        bool Readable() const;
        bool Writable() const;
    };

    SimulatedProcess(ProcessId pid, std::string name, std::recursive_mutex& lock)
        : pid_(pid), name_(std::move(name)), lock_(&lock) {}
    Region& AddEmptyRegion(Address base, std::uint32_t size, std::uint32_t protect,
                           std::uint32_t state);
    const Region* RegionAt(std::uint64_t address) const;
    Region* RegionAt(std::uint64_t address);

    ProcessId pid_;
    std::string name_;
    std::recursive_mutex* lock_;  // the system's
    std::uint64_t started_ = 0;
    bool refuseOpen_ = false;
    std::vector<Region> regions_;  // sorted by base, disjoint
};

// What WatchMemory was asked.
struct WatchRequest {
    ProcessId pid = 0;
    WatchKind kind = WatchKind::Writes;
    Address address = 0;
    unsigned width = 0;

    bool operator==(const WatchRequest&) const = default;
};

// The test's side of a watch SimulatedProcessApi hands out: what the test
// feeds here, the watch's drains give, each once; the test keeps it to feed
// the watch while its owner runs it, and to see whether that owner still
// has it. Safe to use from the test's thread while another drains.
class ScriptedWatch {
  public:
    // Hits of the instruction that ends before after; joined with those of
    // the same instruction not drained yet, in the order of their first hit.
    void Hit(Address after, std::uint64_t count = 1, CodeWidth width = CodeWidth::Bits64);
    // Hits the buffers had no room for.
    void Lose(std::uint64_t count);
    // The process has ended: every drain from now on says so. Removing the
    // process from the system does the same.
    void End();

    // What WatchMemory handed this watch out for; none before it did.
    std::optional<WatchRequest> Request() const;
    // Whether the watch handed out still exists: false before it was handed
    // out and once its owner has destroyed it (the find has ended).
    bool Alive() const;
    // The drains so far.
    std::size_t Drains() const;

  private:
    friend class SimulatedProcessApi;
    class Watch;

    mutable std::mutex mutex_;
    std::optional<WatchRequest> request_;
    bool alive_ = false;
    std::size_t drains_ = 0;
    WatchDrain pending_;
};

class SimulatedProcessApi : public ProcessApi {
  public:
    // Whether the system lists its processes, and whether taking the list
    // works.
    enum class Snapshot { Available, Failing, Missing };

    SimulatedProcessApi();
    ~SimulatedProcessApi() override;

    // name is as the system would give it (UTF-8). Throws
    // std::invalid_argument when the pid is taken.
    SimulatedProcess& AddProcess(ProcessId pid, std::string name);
    // The process exits: it no longer opens, and handles to it read, write
    // and describe nothing. Gone from later snapshots.
    void RemoveProcess(ProcessId pid);
    SimulatedProcess* FindProcess(ProcessId pid);

    void SetSnapshot(Snapshot snapshot) { snapshot_ = snapshot; }
    // The lowest application address and the highest of the 32-bit view;
    // the 64-bit view's highest is 7FFFFFFFEFFF unless set apart.
    void SetSystemBounds(Address minAppAddress, Address maxAppAddress);
    void SetWideHighest(Address maxAppAddress);
    // true: SetPriorityClass is refused, as without the privilege to raise it.
    void SetRefusePriority(bool refuse) { refusePriority_ = refuse; }

    // Process handles now open.
    std::size_t OpenHandleCount() const;
    // Successful OpenProcess calls so far.
    std::size_t TotalOpens() const { return totalOpens_; }
    // The class of the last accepted SetPriorityClass.
    std::optional<std::uint32_t> LastPriorityClass() const { return lastPriorityClass_; }
    // One line per call that reached a process, e.g.
    // "OpenProcess(0x410, 1234) = 0x100", "ReadProcessMemory(0x100, 0x10000000, 16) = 8",
    // "WriteProcessMemory(0x100, 0x10001000, 4) = 4", "RefreshRegions(0x100)",
    // "CloseHandle(0x100) = 1";
    // a scattered read is one line with its piece and byte counts and the
    // count of pieces read whole: "ReadScattered(0x100, 3 pieces, 12 bytes) = 2".
    const std::vector<std::string>& CallLog() const { return callLog_; }
    void ClearCallLog() { callLog_.clear(); }

    HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                       const AddressSpace& space) override;
    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override;
    // All pieces under one lock, as one request.
    std::size_t ReadScattered(HANDLE process, std::span<const ReadPiece> pieces,
                              std::span<std::uint8_t> destination,
                              std::span<std::uint8_t> whole) override;
    std::uint32_t WriteProcessMemory(HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override;
    // Nothing to forget: every call looks the regions up. Logged, as
    // "RefreshRegions(0x100)", so tests see that it was asked.
    void RefreshRegions(HANDLE process) override;
    std::optional<RegionInfo> VirtualQueryEx(HANDLE process, Address address) override;
    bool CloseHandle(HANDLE handle) override;
    AddressBounds ApplicationAddressBounds(ViewWidth width) override;
    bool SetPriorityClass(std::uint32_t priorityClass) override;
    bool HasProcessSnapshot() override;
    // Counts the processes added: one added later under an old id has a
    // later start.
    std::optional<std::uint64_t> ProcessStartTime(ProcessId processId) override;
    // Every process, ascending by id.
    std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override;

    // Watches: the next WatchMemory of a process that exists hands out a
    // watch the returned handle feeds; several scripted serve that many
    // calls in turn. Without one it answers NotSupported, as a system
    // without breakpoints would; a process that does not exist, NoProcess.
    std::shared_ptr<ScriptedWatch> ScriptWatch();
    // While set, WatchMemory fails with it, before anything else is looked at.
    void SetWatchFailure(std::optional<WatchFailure> failure);
    // Every WatchMemory call's request, in order, whatever it answered.
    std::vector<WatchRequest> WatchRequests() const;
    WatchStart WatchMemory(ProcessId processId, WatchKind kind, Address address,
                           unsigned width) override;

  private:
    struct ProcessHandle {
        std::weak_ptr<SimulatedProcess> process;
        std::uint32_t access = 0;
        AddressSpace space;
    };

    // The process behind a handle that has the access, and the handle's
    // space; no process when either is missing.
    std::pair<std::shared_ptr<SimulatedProcess>, AddressSpace> Target(HANDLE handle,
                                                                      std::uint32_t access);
    static std::uint32_t Read(const SimulatedProcess& target, const AddressSpace& space,
                              Address address, std::span<std::uint8_t> destination);
    void Log(std::string line);

    mutable std::recursive_mutex mutex_;
    std::map<ProcessId, std::shared_ptr<SimulatedProcess>> processes_;
    std::map<HANDLE, ProcessHandle> processHandles_;
    HANDLE nextHandle_ = 0x100;
    Address minAppAddress_ = 0x10000;
    Address maxAppAddress_ = 0xFFFFDFFF;
    Address wideMaxAppAddress_ = 0x7FFFFFFFEFFF;
    Snapshot snapshot_ = Snapshot::Available;
    bool refusePriority_ = false;
    std::size_t totalOpens_ = 0;
    std::uint64_t processesAdded_ = 0;
    std::optional<std::uint32_t> lastPriorityClass_;
    std::vector<std::string> callLog_;
    std::deque<std::shared_ptr<ScriptedWatch>> scriptedWatches_;
    std::optional<WatchFailure> watchFailure_;
    std::vector<WatchRequest> watchRequests_;
};

}  // namespace kova::target
