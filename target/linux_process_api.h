// The process-access interface over Linux: /proc for handles, region lists
// and process lists; memory through the mem descriptor a handle holds,
// within the protections its maps descriptor gives, and within the address
// space the handle was opened in. Both come from the folder that serves the
// process: /proc/PID, or a live thread's once the main thread has ended
// (linux_process_folders.h). Where the kernel refuses a process to KOVA,
// the access service opens both files when it may.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "target/access_protocol.h"
#include "target/linux_maps.h"
#include "target/process_api.h"

namespace kova::target {

class ReadBatch;

class LinuxProcessApi : public ProcessApi {
  public:
    // procRoot stands for /proc where other processes and system values are
    // read; tests point it at a prepared tree. The own process's threads are
    // always found under /proc/self. accessSocket: where the access service
    // listens, asked when the kernel refuses a process to this one; empty:
    // never asked.
    explicit LinuxProcessApi(std::string procRoot = "/proc",
                             std::string accessSocket = BuiltInAccessSocket());
    ~LinuxProcessApi() override;
    LinuxProcessApi(const LinuxProcessApi&) = delete;
    LinuxProcessApi& operator=(const LinuxProcessApi&) = delete;

    HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                       const AddressSpace& space) override;
    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override;
    // Pieces close together share an element (linux_read_batch.h); up to
    // IOV_MAX elements a process_vm_readv call where reads go by id, else
    // one read of the memory file an element (the access service's
    // descriptors, or once the id may no longer name the process).
    std::size_t ReadScattered(HANDLE process, std::span<const ReadPiece> pieces,
                              std::span<std::uint8_t> destination,
                              std::span<std::uint8_t> whole) override;
    std::uint32_t WriteProcessMemory(HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override;
    // The mappings and their protections are read again, once for reads and
    // writes alike.
    void RefreshRegions(HANDLE process) override;
    std::optional<RegionInfo> VirtualQueryEx(HANDLE process, Address address) override;
    bool CloseHandle(HANDLE handle) override;
    // The lowest address: /proc/sys/vm/mmap_min_addr rounded up to a page,
    // at least one page. The highest: FFFFDFFF in the 32-bit view; in the
    // 64-bit view the last byte this kernel lets a process map (measured
    // once), 7FFFFFFFEFFF on x86-64 with four-level page tables.
    AddressBounds ApplicationAddressBounds(ViewWidth width) override;
    bool SetPriorityClass(std::uint32_t priorityClass) override;
    // Always there: the numeric entries of /proc, ascending, each named by
    // its executable's file name; a Windows program under Wine, whose
    // executable is Wine's loader, by the file name of the program it runs.
    std::optional<std::uint64_t> ProcessStartTime(ProcessId processId) override;
    bool HasProcessSnapshot() override;
    std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override;
    // Breakpoint events opened here (watch_events.h), or by the access
    // service where the kernel refuses them to this process; a pidfd of the
    // process tells the watch when it has ended (linux_process_watch.h).
    WatchStart WatchMemory(ProcessId processId, WatchKind kind, Address address,
                           unsigned width) override;

    // Whether handles opened from now on read in bulk by process id where
    // they may (the default), or every read through the memory file; the
    // second is there to be measured against.
    void SetBulkReadsById(bool byId) { bulkReadsById_ = byId; }
    // The process_vm_readv calls made so far, for tests and benchmarks to
    // count.
    std::uint64_t ReadsById() const { return readsById_.load(std::memory_order_relaxed); }

  private:
    struct ProcessHandle;

    std::shared_ptr<ProcessHandle> FindProcess(HANDLE handle);
    std::optional<std::vector<Mapping>> ReadMaps(ProcessHandle& handle) const;
    const std::vector<Mapping>* KeptMaps(ProcessHandle& handle,
                                         std::optional<std::vector<Mapping>>& slot) const;
    std::size_t PermittedCount(ProcessHandle& handle, std::optional<std::vector<Mapping>>& slot,
                               bool Mapping::*permission, Address address, std::size_t size) const;
    HANDLE Insert(std::shared_ptr<ProcessHandle> process);
    ssize_t ReadById(pid_t id, const iovec* local, const iovec* remote, std::size_t count);
    void FillBatch(ProcessHandle& handle, std::span<const ReadPiece> pieces, std::size_t& next,
                   std::span<std::uint8_t> destination, std::size_t& at,
                   std::span<std::uint8_t> whole, ReadBatch& batch) const;
    void ReadBatchPieces(ProcessHandle& handle, ReadBatch& batch, std::span<std::uint8_t> whole);

    const std::string procRoot_;
    const std::string accessSocket_;
    std::mutex mutex_;  // guards the handle table; calls may come from several threads
    std::map<HANDLE, std::shared_ptr<ProcessHandle>> handles_;
    HANDLE nextHandle_ = 0x100;
    bool bulkReadsById_ = true;
    std::atomic<std::uint64_t> readsById_{0};
};

}  // namespace kova::target
