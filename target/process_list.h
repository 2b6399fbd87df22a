// The list of processes to choose a target from: the system's process
// snapshot, or trying process ids and looking for a name in each process's
// own memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "target/process_api.h"

namespace kova::target {

// Where the id scan looks for a name, and how much of it: eight fixed
// blocks of the target's address space, each copied to its own offset of
// one probe buffer.
inline constexpr std::size_t kProbeSize = 0x8000;

struct ProbeBlock {
    Address address;
    std::int32_t length;
    std::size_t offset;
};

// Blocks 1..6 lie back to back, and so do 7 and 8, so a text can run on from
// one block into the next; 0x1800..0x1FFF and 0x6000..0x7FFF stay zero.
inline constexpr ProbeBlock ProbeBlocks[] = {
    {0x72D00900, 0x400, 0x0000},  {0x7803B300, 0x400, 0x0400},  {0x7803FE00, 0x400, 0x0800},
    {0x63294900, 0x400, 0x0C00},  {0x30019400, 0x400, 0x1000},  {0x00080C50, 0x400, 0x1400},
    {0x00132000, 0x2000, 0x2000}, {0x00140000, 0x2000, 0x4000},
};

// Reads count bytes of the process from address into destination in pieces
// of 4096 bytes, each piece at the same offset from the start of
// destination as from address; a piece that cannot be read does not stop
// the ones after it. total is the sum of the counts the reads report.
// Gives whether total equals count (a count of 0 reads nothing and gives
// true). Nothing is read past the end of destination.
bool ReadBlock(ProcessApi& api, HANDLE process, Address address,
               std::span<std::uint8_t> destination, std::int32_t count, std::uint32_t& total);

// The name found in a process's probe buffer: the text at the first
// position k (0..0x7FEF) followed by ':' and '\', up to the first zero byte,
// trimmed of bytes 00..20 at both ends and cut before its first '"'. Only the
// first match counts. None without a match or when fewer than 6 bytes remain
// (the list then names the process "System(" and its id). The text is
// whatever the process holds, read in the code page.
std::optional<std::string> FindProcessName(std::span<const std::uint8_t, kProbeSize> probe);

// The processes of a new snapshot, in the snapshot's order. Nothing when the
// system has no snapshot or it cannot be taken.
std::vector<ProcessEntry> ListProcessesBySnapshot(ProcessApi& api);

// A process the id scan opened, and the name found in its memory.
struct ScannedProcess {
    ProcessId pid = 0;
    std::optional<std::string> name;

    bool operator==(const ScannedProcess&) const = default;
};

// One entry per id from 0 to maxId, ascending, that opens with read access
// in space; the name comes from FindProcessName over the process's probe
// buffer, whose blocks lie at the same addresses in either view. Ids
// above highestId are not tried: where the system never gives them out the
// list is the same, and a maxId of FFFFFFFF does not take hours.
std::vector<ScannedProcess> ListProcessesByScan(ProcessApi& api, const AddressSpace& space,
                                                ProcessId maxId, ProcessId highestId = kAnyProcess,
                                                const std::vector<ProcessId>* liveIds = nullptr);

// The highest id a Linux process can have: one below the kernel's pid_max,
// read from pidMaxFile. When the file does not give a usable number, the
// largest pid_max the kernel allows (4194304) stands in.
// liveIds, when given, are the ids that exist (ascending): only those are
// tried. An id that no process has cannot open, so the list is the same,
// and a scan up to a pid_max of 4194304 takes milliseconds, not seconds.

// The ids of the processes that exist now, ascending, from the numeric
// entries of procDir.
std::vector<ProcessId> LiveLinuxProcessIds(const std::string& procDir = "/proc");

ProcessId HighestLinuxProcessId(const std::string& pidMaxFile = "/proc/sys/kernel/pid_max");

}  // namespace kova::target
