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
#include <variant>

#include "core/file_descriptor.h"
#include "target/linux_address_bounds.h"
#include "target/linux_maps.h"
#include "target/linux_priority.h"
#include "target/linux_proc_stat.h"
#include "target/linux_proc_text.h"
#include "target/linux_process_folders.h"
#include "target/linux_process_snapshot.h"
#include "target/linux_process_watch.h"
#include "target/linux_read_batch.h"
#include "target/watch_events.h"

namespace kova::target {

namespace {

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

// Whether a read by id failed because the kernel will not read that task:
// not permitted, not built in, or no task has the id any more.
bool RefusedById(int error) {
    return error == EPERM || error == ENOSYS || error == ESRCH;
}

}  // namespace

struct LinuxProcessApi::ProcessHandle {
    ProcessHandle(pid_t p, ServingFiles served, FileDescriptor f, bool byId, std::uint32_t a,
                  const AddressSpace& s)
        : pid(p),
          fd(std::move(served.files.mem)),
          mapsFd(std::move(served.files.maps)),
          folder(std::move(f)),
          thread(std::move(served.folder.thread)),
          readerId(served.folder.id != 0 ? served.folder.id : p),
          readById(byId),
          access(a),
          space(s) {}
    const pid_t pid;
    // mem of the folder that serves the process (linux_process_folders.h):
    // holds the access check, carries every read and write, and tells when
    // the process ends. It stays bound to the address space of the process
    // that was opened, whichever of its threads ends, so nothing through it
    // can reach a process that took over an id later.
    const FileDescriptor fd;
    // maps, opened with it and bound to the same process; read again from
    // its start whenever the mappings are needed anew. Guarded by mapsMutex:
    // opened anew through another thread once the one it came from has
    // ended.
    FileDescriptor mapsFd;
    // /proc/PID itself, which both were opened from or through, when this
    // process opened them: as a pidfd it tells, after a read by process id,
    // that the id still named the opened process while it was read. None for
    // files the access service passed.
    const FileDescriptor folder;
    // /proc/PID/task/TID when that thread's files serve the process, its
    // main thread having ended: whether TID, the id reads go by, still names
    // that thread.
    const FileDescriptor thread;
    const pid_t readerId;
    // Whether bulk reads go by id (process_vm_readv), which copies without
    // the memory file's detour; cleared when the kernel refuses it or the
    // task of that id has gone.
    std::atomic<bool> readById;
    const std::uint32_t access;
    // The view's space: reads and writes end there, regions at its highest
    // application address.
    const AddressSpace space;
    std::mutex mapsMutex;  // guards both sets of mappings
    // Read on the first query or read, and on the first write, after the
    // open; both read again at a refresh; then kept.
    std::optional<std::vector<Mapping>> maps;
    std::optional<std::vector<Mapping>> writeMaps;

    // Whether the task whose id the reads go by has not been reaped, so
    // that the id named it all along.
    bool ReaderThere() const {
        return (thread ? ThreadPresence(thread.get()) : ProcessPresence(folder.get())) ==
               Presence::There;
    }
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
    // Both files come from one folder of the process, reached through its
    // own, so they belong to the process it stood for when it was opened,
    // whatever the id names later.
    const bool write = (desiredAccess & PROCESS_VM_WRITE) != 0;
    const std::string directory = procRoot_ + "/" + std::to_string(processId);
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder the kernel refuses (hidepid=noaccess) is refused as its
    // memory file would be.
    std::variant<ServingFiles, int> opened =
        folder ? OpenServingFiles(folder.get(), static_cast<pid_t>(processId), write)
               : std::variant<ServingFiles, int>(errno);
    if (const int* error = std::get_if<int>(&opened)) {
        if ((*error != EACCES && *error != EPERM) || accessSocket_.empty() ||
            ::access(accessSocket_.c_str(), F_OK) != 0) {
            return kNoHandle;
        }
        ServiceAnswer answer = AskAccessService(
            accessSocket_, {write ? AccessWanted::ReadWrite : AccessWanted::Read, processId});
        if (!answer.files) {
            return kNoHandle;
        }
        opened = ServingFiles{std::move(*answer.files), ServingFolder()};
        // The window may not trace this process itself.
        folder = FileDescriptor();
    }
    ServingFiles& served = std::get<ServingFiles>(opened);
    // Without a pidfd for the task, every read goes through the memory file.
    const bool byId =
        bulkReadsById_ && folder && ProcessPresence(folder.get()) == Presence::There &&
        (!served.folder.thread || ThreadPresence(served.folder.thread.get()) == Presence::There);
    auto process = std::make_shared<ProcessHandle>(static_cast<pid_t>(processId), std::move(served),
                                                   std::move(folder), byId, desiredAccess, space);
    // A zombie may still have a memory file that opens, but no memory left:
    // it has exited.
    if (!process->fd || !HasAddressSpace(process->fd.get())) {
        return kNoHandle;
    }
    return Insert(std::move(process));
}

std::optional<std::vector<Mapping>> LinuxProcessApi::ReadMaps(ProcessHandle& handle) const {
    std::optional<std::string> text = ReadWholeFile(handle.mapsFd.get());
    if (!text && handle.thread) {
        // The thread whose map file this was has ended; another of the
        // process's threads serves, found through the process's own folder.
        std::variant<ServingFiles, int> opened =
            OpenServingFiles(handle.folder.get(), handle.pid, false);
        if (ServingFiles* served = std::get_if<ServingFiles>(&opened)) {
            handle.mapsFd = std::move(served->files.maps);
            text = ReadWholeFile(handle.mapsFd.get());
        }
    }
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
    if (count >= kBulkRead && handle->readById.load()) {
        // By id: the read counts only when the task of that id is still
        // there after it, so that the id cannot have named another one
        // meanwhile.
        const iovec local{destination.data(), count};
        const iovec remote{reinterpret_cast<void*>(address), count};
        const ssize_t n = ReadById(handle->readerId, &local, &remote, 1);
        const bool refused = n < 0 && RefusedById(errno);
        if (!refused && handle->ReaderThere()) {
            return n > 0 ? static_cast<std::uint32_t>(n) : 0;
        }
        // Refused by id, or the task has gone (the main thread or the
        // thread that served may end while the process runs on): the memory
        // file from now on, which reads nothing once the process has ended.
        handle->readById.store(false);
    }
    return static_cast<std::uint32_t>(
        TransferAt(::pread, handle->fd.get(), destination.data(), count, address));
}

std::size_t LinuxProcessApi::ReadScattered(HANDLE process, std::span<const ReadPiece> pieces,
                                           std::span<std::uint8_t> destination,
                                           std::span<std::uint8_t> whole) {
    const std::shared_ptr<ProcessHandle> handle = FindProcess(process);
    if (!handle || (handle->access & PROCESS_VM_READ) == 0) {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            whole[k] = pieces[k].count == 0 ? 1 : 0;
        }
    } else {
        ReadBatch batch(pieces.size());
        std::size_t next = 0;
        std::size_t at = 0;  // where the next piece's bytes go
        while (next < pieces.size()) {
            FillBatch(*handle, pieces, next, destination, at, whole, batch);
            ReadBatchPieces(*handle, batch, whole);
            batch.Clear();
        }
    }
    return static_cast<std::size_t>(
        std::count(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(pieces.size()), 1));
}

// Takes pieces from next on into the batch until it is full, settling here
// those ReadProcessMemory would cut short: at the end of the handle's
// space, or at a page the kept mappings do not let be read (every piece
// when they cannot be read). A piece of no bytes is whole.
void LinuxProcessApi::FillBatch(ProcessHandle& handle, std::span<const ReadPiece> pieces,
                                std::size_t& next, std::span<std::uint8_t> destination,
                                std::size_t& at, std::span<std::uint8_t> whole,
                                ReadBatch& batch) const {
    const std::lock_guard lock(handle.mapsMutex);
    const std::vector<Mapping>* maps = KeptMaps(handle, handle.maps);
    for (; next < pieces.size() && !batch.Full(pieces[next].count); ++next) {
        const ReadPiece& piece = pieces[next];
        whole[next] = piece.count == 0 ? 1 : 0;
        if (piece.count != 0 && maps != nullptr &&
            ClipCount(handle.space, piece.address, piece.count) == piece.count &&
            PermittedRun(*maps, piece.address, piece.count, &Mapping::read) == piece.count) {
            batch.Add(next, piece.address, destination.subspan(at, piece.count));
        }
        at += piece.count;
    }
}

// Reads the batch's pieces by id, one call for all, where that saves reads
// of the memory file or a single read would go by id too (short of what
// one call moves); else through the memory file, one read an element. So
// too from a call the kernel refused, or after which the task of that id
// had gone: its bytes cannot count. Each time a read stops in a piece, the
// next goes on from the piece after it.
void LinuxProcessApi::ReadBatchPieces(ProcessHandle& handle, ReadBatch& batch,
                                      std::span<std::uint8_t> whole) {
    bool byId = handle.readById.load() && (batch.Size() > 1 || batch.Bytes() >= kBulkRead) &&
                batch.Bytes() <= ReadBatch::kMaxBytes;
    std::size_t first = 0;
    while (first < batch.Size()) {
        batch.Lay(first);
        const std::span<const iovec> local = batch.Local();
        const std::span<const iovec> remote = batch.Remote();
        std::size_t moved = 0;
        if (byId) {
            const ssize_t n = ReadById(handle.readerId, local.data(), remote.data(), remote.size());
            const int error = n < 0 ? errno : 0;
            if (RefusedById(error) || !handle.ReaderThere()) {
                handle.readById.store(false);
                byId = false;
                continue;
            }
            if (n < 0 && error != EFAULT) {
                byId = false;  // the call itself failed: nothing was tried
                continue;
            }
            moved = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        } else {
            for (std::size_t e = 0; e < remote.size(); ++e) {
                const std::size_t n = TransferAt(
                    ::pread, handle.fd.get(), static_cast<std::uint8_t*>(local[e].iov_base),
                    local[e].iov_len, reinterpret_cast<Address>(remote[e].iov_base));
                moved += n;
                if (n < local[e].iov_len) {
                    break;
                }
            }
        }
        first = batch.Settle(moved, whole);
    }
}

ssize_t LinuxProcessApi::ReadById(pid_t id, const iovec* local, const iovec* remote,
                                  std::size_t count) {
    return RetryInterrupted([&] {
        readsById_.fetch_add(1, std::memory_order_relaxed);
        return ::process_vm_readv(id, local, count, remote, count, 0);
    });
}

std::uint32_t LinuxProcessApi::WriteProcessMemory(HANDLE process, Address address,
                                                  std::span<const std::uint8_t> source) {
    const std::shared_ptr<ProcessHandle> handle = FindProcess(process);
    if (!handle || (handle->access & PROCESS_VM_WRITE) == 0) {
        return 0;
    }
    // Writes to the memory file are forced into read-only pages, so only the
    // pages with write permission are written, as process_vm_writev would.
    // Their protections are read at the handle's first write (or its first
    // after RefreshRegions), apart from what its reads keep: an edit reads,
    // waits for its prompt, then writes once; a load writes piece after
    // piece from the moment it starts; the holds refresh before each round.
    const std::size_t count =
        PermittedCount(*handle, handle->writeMaps, &Mapping::write, address, source.size());
    return static_cast<std::uint32_t>(
        TransferAt(::pwrite, handle->fd.get(), source.data(), count, address));
}

void LinuxProcessApi::RefreshRegions(HANDLE process) {
    const std::shared_ptr<ProcessHandle> handle = FindProcess(process);
    if (!handle) {
        return;
    }
    // Read once for both slots: a round of the holds reads and writes, and
    // the mappings of a large process take milliseconds to read.
    const std::lock_guard lock(handle->mapsMutex);
    handle->maps = ReadMaps(*handle);
    handle->writeMaps = handle->maps;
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

WatchStart LinuxProcessApi::WatchMemory(ProcessId processId, WatchKind kind, Address address,
                                        unsigned width) {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) {
        return WatchFailure::NoProcess;
    }
    if (width < 1 || width > 8) {
        return WatchFailure::NotSupported;
    }
    // Taken first, so that the events, opened by id after it, cannot
    // belong to a later process the pidfd would not tell the end of.
    FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, processId, 0)));
    if (!process) {
        return errno == ESRCH || errno == EINVAL ? WatchFailure::NoProcess
                                                 : WatchFailure::NotSupported;
    }
    const WatchEventRequest request{processId, kind, CoverBytes(address, width)};
    auto opened = OpenWatchEvents(request, procRoot_);
    if (const WatchEventError* error = std::get_if<WatchEventError>(&opened)) {
        return FailureOf(*error);
    }
    auto started = LinuxProcessWatch::Start(std::move(std::get<std::vector<WatchEvent>>(opened)),
                                            std::move(process));
    if (const int* error = std::get_if<int>(&started)) {
        return FailureOf(WatchEventError{*error});
    }
    return std::unique_ptr<ProcessWatch>(
        std::move(std::get<std::unique_ptr<LinuxProcessWatch>>(started)));
}

bool LinuxProcessApi::SetPriorityClass(std::uint32_t priorityClass) {
    return SetOwnPriorityClass(priorityClass);
}

std::optional<std::uint64_t> LinuxProcessApi::ProcessStartTime(ProcessId processId) {
    if (processId == 0) {
        return std::nullopt;
    }
    const std::optional<ProcStat> stat = ReadProcStat(procRoot_, processId);
    if (!stat) {
        return std::nullopt;
    }
    return stat->startTime;
}

bool LinuxProcessApi::HasProcessSnapshot() {
    return true;
}

std::optional<std::vector<ProcessEntry>> LinuxProcessApi::ProcessSnapshot() {
    return ListProcesses(procRoot_);
}

}  // namespace kova::target
