// The process-access interface: what KOVA needs to reach a target process and
// its own. A target is opened with access rights and closed again; between
// the two its memory is read and written, each call reporting what it moved,
// and its regions are described one at a time. Besides: the system's list of
// processes, where it has one, the bounds of the application address space,
// and the priority of KOVA's own process.
//
// A target is opened in the address space of a view: its reads and writes
// stop at the end of that space, and its regions are described up to the
// space's highest application address.
//
// The operations keep the names the program's algorithms were written with
// (OpenProcess, ReadProcessMemory, VirtualQueryEx, ...). Implemented over
// Linux (/proc) and, for the tests, over a simulated system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/address_space.h"
#include "core/process_id.h"
#include "target/process_watch.h"

namespace kova::target {

// An opened process. 0 is none.
using HANDLE = std::intptr_t;
inline constexpr HANDLE kNoHandle = 0;

// Access rights passed to OpenProcess.
inline constexpr std::uint32_t PROCESS_VM_OPERATION = 0x0008;
inline constexpr std::uint32_t PROCESS_VM_READ = 0x0010;
inline constexpr std::uint32_t PROCESS_VM_WRITE = 0x0020;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr std::uint32_t kAccessRead = 0x0410;  // query + read
inline constexpr std::uint32_t kAccessAll = 0x0FFF;   // all process rights

// Region states and protections.
inline constexpr std::uint32_t MEM_COMMIT = 0x1000;
inline constexpr std::uint32_t MEM_RESERVE = 0x2000;
inline constexpr std::uint32_t MEM_FREE = 0x10000;
inline constexpr std::uint32_t PAGE_NOACCESS = 0x01;
inline constexpr std::uint32_t PAGE_READONLY = 0x02;
inline constexpr std::uint32_t PAGE_READWRITE = 0x04;
inline constexpr std::uint32_t PAGE_WRITECOPY = 0x08;
inline constexpr std::uint32_t PAGE_EXECUTE = 0x10;
inline constexpr std::uint32_t PAGE_EXECUTE_READ = 0x20;
inline constexpr std::uint32_t PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr std::uint32_t PAGE_EXECUTE_WRITECOPY = 0x80;
inline constexpr std::uint32_t PAGE_GUARD = 0x100;

// Priority classes passed to SetPriorityClass.
inline constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr std::uint32_t IDLE_PRIORITY_CLASS = 0x40;
inline constexpr std::uint32_t HIGH_PRIORITY_CLASS = 0x80;
inline constexpr std::uint32_t REALTIME_PRIORITY_CLASS = 0x100;

// The region holding an address, from its page on: where it starts, how far
// it reaches, whether it is committed, reserved or free, its protection, and
// the name the system gives it (a mapped file's path, "[heap]", "[stack]";
// empty for anonymous memory and for gaps).
struct RegionInfo {
    Address BaseAddress = 0;
    Address RegionSize = 0;
    std::uint32_t State = 0;
    std::uint32_t Protect = 0;
    std::string Name;

    bool operator==(const RegionInfo&) const = default;
};

// A process of the system's list: its id and its name as the system gives
// it (UTF-8 on Linux).
struct ProcessEntry {
    ProcessId pid = 0;
    std::string name;

    bool operator==(const ProcessEntry&) const = default;
};

// One piece of a scattered read: count bytes at address.
struct ReadPiece {
    Address address = 0;
    std::uint32_t count = 0;

    bool operator==(const ReadPiece&) const = default;
};

class ProcessApi {
  public:
    virtual ~ProcessApi() = default;

    // A handle, or kNoHandle when the process cannot be opened with the
    // access asked for. Process id 0 never opens. The handle works in the
    // given address space.
    virtual HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                               const AddressSpace& space) = 0;

    // Reads up to destination.size() bytes from address and gives the count
    // delivered: the bytes before the first unreadable one, 0 when none.
    // Nothing at or past the end of the handle's space is read.
    virtual std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                            std::span<std::uint8_t> destination) = 0;

    // Reads many pieces at once, each into the next piece.count bytes of
    // destination (which holds at least their sum), and sets whole[k] to 1
    // when piece k was read entirely, else to 0 (its bytes in destination
    // are then undefined). Gives the count of pieces read entirely. Pieces
    // may lie anywhere, in any order, and overlap; the same rules as
    // ReadProcessMemory hold for each. This one reads piece by piece; a
    // backend that can read many pieces in one call does so.
    virtual std::size_t ReadScattered(HANDLE process, std::span<const ReadPiece> pieces,
                                      std::span<std::uint8_t> destination,
                                      std::span<std::uint8_t> whole);

    // Writes the bytes at address and gives the count written. Read-only and
    // inaccessible pages are not written, nor anything at or past the end of
    // the handle's space; a handle without write access writes nothing.
    virtual std::uint32_t WriteProcessMemory(HANDLE process, Address address,
                                             std::span<const std::uint8_t> source) = 0;

    // Forgets what the handle keeps of the target's regions and their
    // protections, so that the calls after it find them as they are then.
    // An operation that keeps its handle open across many others, each of
    // which must honour the protections of its moment, calls it at the
    // start of each. Does nothing where a backend looks them up at every
    // call, as this one does.
    virtual void RefreshRegions(HANDLE process);

    // When the process of that id started: a number that differs between
    // two processes that had the id one after the other, so a choice of the
    // same id can tell a new process from the old. None when it cannot be
    // told, as this one never can.
    virtual std::optional<std::uint64_t> ProcessStartTime(ProcessId processId);

    // Starts watching width bytes at address of the process for writes, or
    // for reads and writes (target/process_watch.h). This one never can:
    // NotSupported.
    virtual WatchStart WatchMemory(ProcessId processId, WatchKind kind, Address address,
                                   unsigned width);

    // The region holding address; none when the address lies above the
    // highest application address of the handle's space or the handle may
    // not query. No region reaches past that highest address.
    virtual std::optional<RegionInfo> VirtualQueryEx(HANDLE process, Address address) = 0;

    // Closes a handle. False for a handle that is not open.
    virtual bool CloseHandle(HANDLE handle) = 0;

    // The lowest and highest application address of a view on this system:
    // the same lowest for both; the 32-bit view's highest is the last byte a
    // 32-bit process can use, the 64-bit view's the last a process can map.
    virtual AddressBounds ApplicationAddressBounds(ViewWidth width) = 0;

    // Sets the priority class of KOVA's own process. False when refused.
    virtual bool SetPriorityClass(std::uint32_t priorityClass) = 0;

    // Whether the system lists its processes; without, the program finds
    // them by trying ids.
    virtual bool HasProcessSnapshot() = 0;
    // The system's processes, in its order; none when the list cannot be
    // taken.
    virtual std::optional<std::vector<ProcessEntry>> ProcessSnapshot() = 0;
};

// The address space of a view on the system behind api.
inline AddressSpace ViewSpace(ProcessApi& api, ViewWidth width) {
    return AddressSpace(width, api.ApplicationAddressBounds(width));
}

}  // namespace kova::target
