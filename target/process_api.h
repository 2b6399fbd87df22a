// The process-access interface: the calls and records through which KOVA
// reaches a target process and its own. Shaped like the Win32 calls the
// program was designed around; implemented over Linux (/proc,
// process_vm_readv) and over a simulated system for tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

namespace kova::target {

// Opaque handle value. 0 is "no handle"; INVALID_HANDLE_VALUE is what a
// failed snapshot gives.
using HANDLE = std::intptr_t;
inline constexpr HANDLE NULL_HANDLE = 0;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// Access rights passed to OpenProcess.
inline constexpr std::uint32_t PROCESS_VM_OPERATION = 0x0008;
inline constexpr std::uint32_t PROCESS_VM_READ = 0x0010;
inline constexpr std::uint32_t PROCESS_VM_WRITE = 0x0020;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr std::uint32_t AccessRead = 0x0410;  // query + read
inline constexpr std::uint32_t AccessAll = 0x0FFF;   // all process rights

// Region states and protections.
inline constexpr std::uint32_t MEM_COMMIT = 0x1000;
inline constexpr std::uint32_t MEM_RESERVE = 0x2000;
inline constexpr std::uint32_t MEM_FREE = 0x10000;
inline constexpr std::uint32_t MEM_PRIVATE = 0x20000;
inline constexpr std::uint32_t MEM_MAPPED = 0x40000;
inline constexpr std::uint32_t PAGE_NOACCESS = 0x01;
inline constexpr std::uint32_t PAGE_READONLY = 0x02;
inline constexpr std::uint32_t PAGE_READWRITE = 0x04;
inline constexpr std::uint32_t PAGE_EXECUTE = 0x10;
inline constexpr std::uint32_t PAGE_EXECUTE_READ = 0x20;
inline constexpr std::uint32_t PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr std::uint32_t PAGE_GUARD = 0x100;

// Priority classes passed to SetPriorityClass.
inline constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr std::uint32_t IDLE_PRIORITY_CLASS = 0x40;
inline constexpr std::uint32_t HIGH_PRIORITY_CLASS = 0x80;
inline constexpr std::uint32_t REALTIME_PRIORITY_CLASS = 0x100;

inline constexpr std::uint32_t TH32CS_SNAPPROCESS = 0x2;

struct MEMORY_BASIC_INFORMATION {
    std::uint32_t BaseAddress = 0;
    std::uint32_t AllocationBase = 0;
    std::uint32_t AllocationProtect = 0;
    std::uint32_t RegionSize = 0;
    std::uint32_t State = 0;
    std::uint32_t Protect = 0;
    std::uint32_t Type = 0;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 28);

struct SYSTEM_INFO {
    std::uint16_t wProcessorArchitecture = 0;
    std::uint16_t wReserved = 0;
    std::uint32_t dwPageSize = 0;
    std::uint32_t lpMinimumApplicationAddress = 0;
    std::uint32_t lpMaximumApplicationAddress = 0;
    std::uint32_t dwActiveProcessorMask = 0;
    std::uint32_t dwNumberOfProcessors = 0;
    std::uint32_t dwProcessorType = 0;
    std::uint32_t dwAllocationGranularity = 0;
    std::uint16_t wProcessorLevel = 0;
    std::uint16_t wProcessorRevision = 0;
};
static_assert(sizeof(SYSTEM_INFO) == 36);

inline constexpr std::size_t MAX_PATH = 260;

struct PROCESSENTRY32 {
    std::uint32_t dwSize = 0;
    std::uint32_t cntUsage = 0;
    std::uint32_t th32ProcessID = 0;
    std::uint32_t th32DefaultHeapID = 0;
    std::uint32_t th32ModuleID = 0;
    std::uint32_t cntThreads = 0;
    std::uint32_t th32ParentProcessID = 0;
    std::int32_t pcPriClassBase = 0;
    std::uint32_t dwFlags = 0;
    // Code-page bytes of the executable's name, ending at the first zero.
    std::array<char, MAX_PATH> szExeFile{};
};
static_assert(sizeof(PROCESSENTRY32) == 296);

// Entry points that GetProcAddress can hand out.
using CreateToolhelp32SnapshotProc =
    std::function<HANDLE(std::uint32_t dwFlags, std::uint32_t th32ProcessID)>;
using Process32Proc = std::function<bool(HANDLE hSnapshot, PROCESSENTRY32& entry)>;
using FARPROC = std::variant<std::monostate, CreateToolhelp32SnapshotProc, Process32Proc>;

using HMODULE = std::intptr_t;

class ProcessApi {
  public:
    virtual ~ProcessApi() = default;

    // A handle, or NULL_HANDLE when the process cannot be opened with the
    // access asked for. Process id 0 never opens.
    virtual HANDLE OpenProcess(std::uint32_t desiredAccess, bool inheritHandle,
                               std::uint32_t processId) = 0;

    // Reads up to destination.size() bytes from address and gives the count
    // delivered: the bytes before the first unreadable one, 0 when none.
    // The address space ends at FFFFFFFF; nothing past it is read.
    virtual std::uint32_t ReadProcessMemory(HANDLE process, std::uint32_t address,
                                            std::span<std::uint8_t> destination) = 0;

    // Writes the bytes at address and gives the count written. Read-only and
    // inaccessible pages are not written; a handle without write access
    // writes nothing.
    virtual std::uint32_t WriteProcessMemory(HANDLE process, std::uint32_t address,
                                             std::span<const std::uint8_t> source) = 0;

    // Describes the region holding address (from its page on) and gives
    // sizeof(MEMORY_BASIC_INFORMATION), or 0 when the address lies above the
    // highest application address or the handle is not a process handle.
    virtual std::uint32_t VirtualQueryEx(HANDLE process, std::uint32_t address,
                                         MEMORY_BASIC_INFORMATION& info) = 0;

    // Closes a process or snapshot handle. False for a handle that is not open.
    virtual bool CloseHandle(HANDLE handle) = 0;

    virtual void GetSystemInfo(SYSTEM_INFO& info) = 0;

    // A pseudo handle for the calling process; needs no closing.
    virtual HANDLE GetCurrentProcess() = 0;

    // Sets the calling process's priority class. False when refused.
    virtual bool SetPriorityClass(HANDLE process, std::uint32_t priorityClass) = 0;

    // Named modules and their entry points. "KERNEL32.DLL" (any case) offers
    // the three snapshot functions where the backend has them.
    virtual HMODULE LoadLibraryA(std::string_view fileName) = 0;
    virtual FARPROC GetProcAddress(HMODULE module, std::string_view procName) = 0;
};

}  // namespace kova::target
