#include "target/linux_process_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>

#include "core/file_descriptor.h"
#include "target/linux_maps.h"

namespace kova::target {

namespace {

// The last byte below the top page, which a 32-bit process cannot map on a
// 64-bit kernel.
constexpr Address kMaxAppAddress32 = 0xFFFFDFFF;
constexpr Address kFallbackMinAppAddress = 0x10000;

// The whole of an open file, read from its start.
std::optional<std::string> ReadWholeFile(int fd) {
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return ReadToEnd(fd);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return ReadWholeFile(fd.get());
}

std::optional<std::string> ReadLink(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
    Number value{};
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || error != std::errc{} || end != last) {
        return std::nullopt;
    }
    return value;
}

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

// Whether this process may map the page at address: the kernel lets a fixed
// mapping take it, or finds it taken already. Above the top of the user
// address space it refuses (ENOMEM); a kernel that takes the address as a
// hint only maps elsewhere. Asked of the kernel itself: a sanitizer's mmap
// would answer for the memory it lets a program have, not for the kernel.
bool MayMapPage(Address address) {
    const long mapped =
        ::syscall(SYS_mmap, address, std::size_t{kPageSize}, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0L);
    if (mapped == -1) {
        return errno == EEXIST;
    }
    ::syscall(SYS_munmap, mapped, std::size_t{kPageSize});
    return static_cast<Address>(mapped) == address;
}

// The last byte a process can map on the running kernel, within the 64-bit
// view: found once by halving the pages between 4 GiB (always mappable on a
// 64-bit kernel) and 2^48. 0x7FFFFFFFEFFF on x86-64 with four-level page
// tables (TASK_SIZE is one page below 2^47); 0xFFFFFFFFFFFF on AArch64 with
// 48-bit addresses and on five-level kernels, where the view ends first.
Address HighestMappableAddress() {
    static const Address highest = [] {
        Address mappable = SpaceEnd(ViewWidth::Bits32);
        Address refused = SpaceEnd(ViewWidth::Bits64);
        if (!MayMapPage(mappable)) {
            return kMaxAppAddress32;
        }
        if (MayMapPage(refused - kPageSize)) {
            return refused - 1;
        }
        refused -= kPageSize;
        while (refused - mappable > kPageSize) {
            const Address middle = PageOf(mappable + (refused - mappable) / 2);
            (MayMapPage(middle) ? mappable : refused) = middle;
        }
        return mappable + kPageSize - 1;
    }();
    return highest;
}

// What follows the last '/' or '\': Wine keeps a Windows program's path in
// Unix form, in DOS form, or mixed ("Z:\tmp/x\prog.exe").
std::string_view LastPathComponent(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// The executables a Windows program runs in under Wine.
bool IsWineLoader(std::string_view fileName) {
    return fileName == "wine" || fileName == "wine64" || fileName == "wine-preloader" ||
           fileName == "wine64-preloader";
}

// The Windows program's file name from a Wine loader's command line. Once
// started, Wine moves the program's path, as it was given, into the first
// argument; until then the loader's own path comes first and the program's
// second, so leading loaders are passed over. None when no name is there.
std::optional<std::string> WineProgramName(const std::string& directory) {
    const std::optional<std::string> cmdline = ReadWholeFile(directory + "/cmdline");
    if (!cmdline) {
        return std::nullopt;
    }
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        const std::string_view name = LastPathComponent(rest.substr(0, end));
        if (!IsWineLoader(name)) {
            return name.empty() ? std::nullopt : std::optional<std::string>(name);
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return std::nullopt;
}

// The executable's file name, or the command name when the link is not
// readable (kernel threads, other users' processes, one that just exited).
// Under Wine the executable is the loader, the same for every Windows
// program, so those are named by the program they run.
std::string ReadProcessName(const std::string& directory) {
    if (std::optional<std::string> exe = ReadLink(directory + "/exe")) {
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe->ends_with(kDeleted)) {
            exe->resize(exe->size() - kDeleted.size());
        }
        const std::size_t slash = exe->rfind('/');
        std::string base = slash == std::string::npos ? *exe : exe->substr(slash + 1);
        if (IsWineLoader(base)) {
            if (std::optional<std::string> program = WineProgramName(directory)) {
                return *std::move(program);
            }
        }
        if (!base.empty()) {
            return base;
        }
    }
    std::string comm = ReadWholeFile(directory + "/comm").value_or("");
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

// The ids of the own process's threads; Linux priorities are per thread.
std::vector<pid_t> OwnThreads() {
    std::vector<pid_t> threads;
    if (DIR* directory = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(directory)) {
            if (const auto tid = ParseDecimal<pid_t>(entry->d_name)) {
                threads.push_back(*tid);
            }
        }
        ::closedir(directory);
    }
    if (threads.empty()) {
        threads.push_back(::gettid());
    }
    return threads;
}

// Whether the kernel will let the process leave SCHED_IDLE again: that takes
// CAP_SYS_NICE or an RLIMIT_NICE that allows nice 0. Without either, idle
// would be a one-way street.
bool MayLeaveIdle() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20)) {
        return true;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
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
    AddressBounds bounds{kFallbackMinAppAddress,
                         width == ViewWidth::Bits32 ? kMaxAppAddress32 : HighestMappableAddress()};
    if (const std::optional<std::string> text =
            ReadWholeFile(procRoot_ + "/sys/vm/mmap_min_addr")) {
        std::string_view value = *text;
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        // Nothing can be mapped below it; page 0 never counts.
        const auto lowest = ParseDecimal<std::uint64_t>(value);
        if (lowest && *lowest <= kMaxAppAddress32 - kPageSize) {
            const Address rounded = PageOf(*lowest + kPageSize - 1);
            bounds.lowest = std::max<Address>(rounded, kPageSize);
        }
    }
    return bounds;
}

bool LinuxProcessApi::SetPriorityClass(std::uint32_t priorityClass) {
    // No real-time policy even for REALTIME: a busy window must not be able
    // to starve the machine. SCHED_IDLE ignores nice values.
    int policy = SCHED_OTHER;
    int nice = 0;
    switch (priorityClass) {
        case NORMAL_PRIORITY_CLASS:
            break;
        case IDLE_PRIORITY_CLASS:
            if (!MayLeaveIdle()) {
                return false;  // refused rather than stuck in idle for good
            }
            policy = SCHED_IDLE;
            break;
        case HIGH_PRIORITY_CLASS:
            nice = -10;
            break;
        case REALTIME_PRIORITY_CLASS:
            nice = -20;
            break;
        default:
            return false;
    }
    bool applied = true;
    for (const pid_t tid : OwnThreads()) {
        const sched_param parameters{};
        if (::sched_setscheduler(tid, policy, &parameters) != 0) {
            applied = false;
            continue;
        }
        if (policy == SCHED_OTHER &&
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
            applied = false;
        }
    }
    return applied;
}

bool LinuxProcessApi::HasProcessSnapshot() {
    return true;
}

std::optional<std::vector<ProcessEntry>> LinuxProcessApi::ProcessSnapshot() {
    DIR* directory = ::opendir(procRoot_.c_str());
    if (directory == nullptr) {
        return std::nullopt;
    }
    std::vector<ProcessId> pids;
    while (const dirent* entry = ::readdir(directory)) {
        if (const auto pid = ParseDecimal<std::uint32_t>(entry->d_name)) {
            pids.push_back(*pid);
        }
    }
    ::closedir(directory);
    std::sort(pids.begin(), pids.end());

    // A process that ends meanwhile keeps its entry with what could still
    // be read.
    std::vector<ProcessEntry> entries;
    entries.reserve(pids.size());
    for (const ProcessId pid : pids) {
        entries.push_back({pid, ReadProcessName(procRoot_ + "/" + std::to_string(pid))});
    }
    return entries;
}

}  // namespace kova::target
