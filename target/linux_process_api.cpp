#include "target/linux_process_api.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>

#include "core/file_descriptor.h"
#include "target/linux_address_bounds.h"
#include "target/linux_maps.h"
#include "target/linux_priority.h"
#include "target/linux_proc_text.h"
#include "target/linux_process_snapshot.h"

namespace kova::target {

namespace {

// Whether the memory behind a /proc/PID/mem descriptor still exists. Once
// the process has exited (zombie, reaped, or replaced by exec) the file
// reads end of file; while it lives, address 0 reads a byte or fails with
// EIO. A live answer after a file was read by the process id also proves
// that the id still named this process while it was read.
bool HasAddressSpace(int memFd) {
    std::uint8_t byte = 0;
    return RetryInterrupted([&] { return ::pread(memFd, &byte, 1, 0); }) != 0;
}

// How many of the count bytes from address lie in back-to-back mappings that
// all have the permission: what process_vm_readv (read) or
// process_vm_writev (write) would move before the first page refused.
std::size_t PermittedRun(std::span<const Mapping> mappings, Address address, std::size_t count,
                         bool Mapping::*permission) {
    const Address wanted = address + count;
    auto at = std::upper_bound(mappings.begin(), mappings.end(), address,
                               [](Address a, const Mapping& m) { return a < m.end; });
    Address reached = address;
    while (reached < wanted && at != mappings.end() && at->start <= reached && (*at).*permission) {
        reached = at->end;
        ++at;
    }
    return static_cast<std::size_t>(std::min(reached, wanted) - address);
}

// Whether the process a /proc/PID folder stands for has not been reaped:
// while it has not, its id is not given to another process. The folder
// serves as a pidfd; signal 0 sends nothing. EPERM still means it is
// there; a folder that is no pidfd (a stand-in tree) tells nothing.
enum class Presence { There, Gone, Unknown };

Presence ProcessPresence(int folder) {
    if (::syscall(SYS_pidfd_send_signal, folder, 0, nullptr, 0) == 0 || errno == EPERM) {
        return Presence::There;
    }
    return errno == ESRCH ? Presence::Gone : Presence::Unknown;
}

// Reads below this go through the memory file: one call where the other
// way takes two, which costs more than it saves on a few pages (the dump's
// rows, the edits' bytes, and a save's pieces of one page, 1.25x slower by
// id in transfer_bench).
constexpr std::size_t kBulkRead = 32 * 1024;

// Moves count bytes between buffer and the memory file at address with
// pread or pwrite, and gives the count moved: the file stops at the first
// page it cannot reach, and gives nothing once the process has ended.
template <typename Transfer, typename Pointer>
std::size_t TransferAt(Transfer transfer, int memFd, Pointer buffer, std::size_t count,
                       Address address) {
    return TransferAll(count, [&](std::size_t done) {
        return transfer(memFd, buffer + done, count - done, static_cast<off_t>(address + done));
    });
}

// The count that stays inside the space; nothing may wrap or run on past
// its end.
std::size_t ClipCount(const AddressSpace& space, Address address, std::size_t count) {
    return address >= space.End()
               ? 0
               : static_cast<std::size_t>(std::min<Address>(count, space.End() - address));
}

}  // namespace

struct LinuxProcessApi::ProcessHandle {
    ProcessHandle(pid_t p, ProcessFiles files, FileDescriptor f, std::uint32_t a,
                  const AddressSpace& s)
        : pid(p),
          fd(std::move(files.mem)),
          mapsFd(std::move(files.maps)),
          folder(std::move(f)),
          access(a),
          space(s) {}
    const pid_t pid;
    // /proc/PID/mem: holds the access check, carries every read and write,
    // and tells when the process ends. It stays bound to the memory of the
    // process that was opened, so nothing through it can reach a process
    // that took over the id later.
    const FileDescriptor fd;
    // /proc/PID/maps, opened with it and bound to the same process; read
    // again from its start whenever the mappings are needed anew.
    const FileDescriptor mapsFd;
    // /proc/PID itself, which both were opened from, when this process
    // opened them: as a pidfd it tells, after a read by process id, that the
    // id still named the opened process while it was read. None for files
    // the access service passed.
    const FileDescriptor folder;
    // Whether bulk reads go by process id (process_vm_readv), which copies
    // without the memory file's detour; cleared when the kernel refuses it.
    std::atomic<bool> readById{true};
    const std::uint32_t access;
    // The view's space: reads and writes end there, regions at its highest
    // application address.
    const AddressSpace space;
    std::mutex mapsMutex;                           // guards both sets of mappings
    std::optional<std::vector<Mapping>> maps;       // read on the first query or read, then kept
    std::optional<std::vector<Mapping>> writeMaps;  // read on the first write, then kept
};

LinuxProcessApi::LinuxProcessApi(std::string procRoot, std::string accessSocket)
    : procRoot_(std::move(procRoot)), accessSocket_(std::move(accessSocket)) {}

LinuxProcessApi::~LinuxProcessApi() = default;

HANDLE LinuxProcessApi::Insert(std::shared_ptr<ProcessHandle> process) {
    const std::lock_guard lock(mutex_);
    // Values step on and are never handed out twice, so a stale handle
    // cannot reach a later process.
    const HANDLE handle = nextHandle_;
    nextHandle_ += 4;
    handles_.emplace(handle, std::move(process));
    return handle;
}

std::shared_ptr<LinuxProcessApi::ProcessHandle> LinuxProcessApi::FindProcess(HANDLE handle) {
    const std::lock_guard lock(mutex_);
    const auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return nullptr;
    }
    return found->second;
}

HANDLE LinuxProcessApi::OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                                    const AddressSpace& space) {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) {
        return kNoHandle;
    }
    // Opening the memory file performs the kernel's ptrace access check, for
    // reading or for writing as asked. Close-on-exec: the program never
    // starts other programs.
    // Both files come from the one folder, so they belong to the process
    // it stood for when it was opened, whatever the id names later.
    const bool write = (desiredAccess & PROCESS_VM_WRITE) != 0;
    const std::string directory = procRoot_ + "/" + std::to_string(processId);
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // errno tells why when either open fails: a folder the kernel refuses
    // (hidepid=noaccess) is refused as its memory file would be.
    ProcessFiles files{folder ? FileDescriptor(::openat(folder.get(), "mem",
                                                        (write ? O_RDWR : O_RDONLY) | O_CLOEXEC))
                              : FileDescriptor(),
                       FileDescriptor()};
    if (files.mem) {
        files.maps = FileDescriptor(::openat(folder.get(), "maps", O_RDONLY | O_CLOEXEC));
        if (!bulkReadsById_ || ProcessPresence(folder.get()) != Presence::There) {
            folder = FileDescriptor();  // no pidfd: every read through the memory file
        }
    } else if ((errno == EACCES || errno == EPERM) && !accessSocket_.empty() &&
               ::access(accessSocket_.c_str(), F_OK) == 0) {
        ServiceAnswer answer = AskAccessService(
            accessSocket_, {write ? AccessWanted::ReadWrite : AccessWanted::Read, processId});
        if (!answer.files) {
            return kNoHandle;
        }
        files = std::move(*answer.files);
        // The window may not trace this process itself.
        folder = FileDescriptor();
    }
    auto process = std::make_shared<ProcessHandle>(static_cast<pid_t>(processId), std::move(files),
                                                   std::move(folder), desiredAccess, space);
    // A zombie still has its /proc entry and its memory file opens, but it
    // has no memory left: it has exited.
    if (!process->fd || !HasAddressSpace(process->fd.get())) {
        return kNoHandle;
    }
    return Insert(std::move(process));
}

std::optional<std::vector<Mapping>> LinuxProcessApi::ReadMaps(const ProcessHandle& handle) const {
    const std::optional<std::string> text = ReadWholeFile(handle.mapsFd.get());
    if (!text) {
        return std::nullopt;
    }
    return ParseMaps(*text, handle.space.End());
}

// The mappings kept in one of the handle's slots, read on first need;
// nothing when they cannot be read. Called with handle.mapsMutex held.
const std::vector<Mapping>* LinuxProcessApi::KeptMaps(
    ProcessHandle& handle, std::optional<std::vector<Mapping>>& slot) const {
    if (!slot) {
        slot = ReadMaps(handle);
        // Once the process has ended, its map file reads empty and its
        // memory file reads and writes nothing: the mappings are none.
        if (!slot || !HasAddressSpace(handle.fd.get())) {
            return nullptr;
        }
    }
    return &*slot;
}

// How many of size bytes from address one transfer may move: clipped at the
// end of the handle's space, then cut at the first page whose kept
// protection lacks permission. 0 when the mappings cannot be read.
std::size_t LinuxProcessApi::PermittedCount(ProcessHandle& handle,
                                            std::optional<std::vector<Mapping>>& slot,
                                            bool Mapping::*permission, Address address,
                                            std::size_t size) const {
    const std::size_t count = ClipCount(handle.space, address, size);
    if (count == 0) {
        return 0;
    }
    const std::lock_guard lock(handle.mapsMutex);
    const std::vector<Mapping>* maps = KeptMaps(handle, slot);
    return maps == nullptr ? 0 : PermittedRun(*maps, address, count, permission);
}

std::uint32_t LinuxProcessApi::ReadProcessMemory(HANDLE process, Address address,
                                                 std::span<std::uint8_t> destination) {
    const std::shared_ptr<ProcessHandle> handle = FindProcess(process);
    if (!handle || (handle->access & PROCESS_VM_READ) == 0) {
        return 0;
    }
    // The memory file reads straight through no-access pages; every read
    // stops where process_vm_readv would, at the first page without read
    // permission in the mappings the handle keeps (or the first one that is
    // gone).
    const std::size_t count =
        PermittedCount(*handle, handle->maps, &Mapping::read, address, destination.size());
    if (count >= kBulkRead && handle->folder && handle->readById.load()) {
        // By id: the read counts only when the process is still there after
        // it, so that the id cannot have named another one meanwhile.
        const iovec local{destination.data(), count};
        const iovec remote{reinterpret_cast<void*>(address), count};
        const ssize_t n = RetryInterrupted(
            [&] { return ::process_vm_readv(handle->pid, &local, 1, &remote, 1, 0); });
        if (n >= 0 || (errno != EPERM && errno != ENOSYS)) {
            const bool there = ProcessPresence(handle->folder.get()) == Presence::There;
            return there && n > 0 ? static_cast<std::uint32_t>(n) : 0;
        }
        handle->readById.store(false);  // refused by id: the memory file from now on
    }
    return static_cast<std::uint32_t>(
        TransferAt(::pread, handle->fd.get(), destination.data(), count, address));
}

std::uint32_t LinuxProcessApi::WriteProcessMemory(HANDLE process, Address address,
                                                  std::span<const std::uint8_t> source) {
    const std::shared_ptr<ProcessHandle> handle = FindProcess(process);
    if (!handle || (handle->access & PROCESS_VM_WRITE) == 0) {
        return 0;
    }
    // Writes to the memory file are forced into read-only pages, so only the
    // pages with write permission are written, as process_vm_writev would.
    // Their protections are read at the handle's first write, apart from
    // what its reads keep: an edit reads, waits for its prompt, then writes
    // once; a load writes piece after piece from the moment it starts.
    const std::size_t count =
        PermittedCount(*handle, handle->writeMaps, &Mapping::write, address, source.size());
    return static_cast<std::uint32_t>(
        TransferAt(::pwrite, handle->fd.get(), source.data(), count, address));
}

std::optional<RegionInfo> LinuxProcessApi::VirtualQueryEx(HANDLE process, Address address) {
    const std::shared_ptr<ProcessHandle> handle = FindProcess(process);
    if (!handle || (handle->access & PROCESS_QUERY_INFORMATION) == 0) {
        return std::nullopt;
    }
    const std::lock_guard lock(handle->mapsMutex);
    const std::vector<Mapping>* maps = KeptMaps(*handle, handle->maps);
    // A description kept from earlier must not outlive the process.
    if (maps == nullptr || !HasAddressSpace(handle->fd.get())) {
        return std::nullopt;
    }
    return DescribeRegion(*maps, address, handle->space.Highest());
}

bool LinuxProcessApi::CloseHandle(HANDLE handle) {
    std::shared_ptr<ProcessHandle> process;
    {
        const std::lock_guard lock(mutex_);
        const auto found = handles_.find(handle);
        if (found == handles_.end()) {
            return false;
        }
        process = std::move(found->second);
        handles_.erase(found);
    }
    // The descriptor closes when the last call still using it returns.
    return true;
}

AddressBounds LinuxProcessApi::ApplicationAddressBounds(ViewWidth width) {
    return LinuxAddressBounds(procRoot_, width);
}

bool LinuxProcessApi::SetPriorityClass(std::uint32_t priorityClass) {
    return SetOwnPriorityClass(priorityClass);
}

bool LinuxProcessApi::HasProcessSnapshot() {
    return true;
}

std::optional<std::vector<ProcessEntry>> LinuxProcessApi::ProcessSnapshot() {
    return ListProcesses(procRoot_);
}

}  // namespace kova::target
