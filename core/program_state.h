// The state of one run: which process is the target, the view's address
// space and where the view stands in it, the search pattern and range, the
// results of the range search, the size of the view and the guard of the
// watch refresh. One instance lives in the main window, which draws its
// menu caption and lists from these values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "core/number_format.h"
#include "core/process_id.h"

namespace kova {

inline constexpr std::size_t kPatternCapacity = 4096;

struct ProgramState {
    ProcessId TargetPid = kNoProcess;  // none chosen yet: nothing opens
    // When the target started, where that could be told, to know it from a
    // later process of its id.
    std::optional<std::uint64_t> TargetStarted;
    Address ViewAddress = 0;
    // Both views on this system, as start-up reads them.
    ViewSpaces Views;
    // The view's address space, one of Views: its width, and MinAppAddress
    // and MaxAppAddress in it. The 32-bit view until the user or the choice
    // of a process switches.
    AddressSpace Space{ViewWidth::Bits32, {}};
    // Allocated at start-up, released once at shut-down; null afterwards, so
    // nothing can use it after the program began to end.
    std::unique_ptr<std::array<std::uint8_t, kPatternCapacity>> Pattern;
    std::int32_t PatternLength = 0;
    std::int32_t ViewByteCount = 0;
    bool WatchBusy = false;
    // Where the range search looks and what the file transfer moves.
    AddressRange SearchRange;
    // The result chosen last from the result list, with the process and
    // the view address that choice set.
    struct ChosenResult {
        Address address = 0;
        Address viewAddress = 0;
        ProcessId process = kNoProcess;
    };
    std::optional<ChosenResult> Chosen;
    // The number settings: how numbers are read, written and shown, and
    // whether a number scan tries every address or only those that are a
    // multiple of the type's width.
    NumberFormat Number;
    bool EveryByte = false;

    Address MinAppAddress() const { return Space.Lowest(); }
    // The address a prompt for one offers: the result chosen last while the
    // view still shows its row (the view address that choice set, in the
    // same process), else the view address.
    Address OfferedAddress() const;
    // Makes the process of that id, started then, the target; gives whether
    // it is another process than the one before: another id, or the same
    // id with another start. Where either start cannot be told, the id
    // alone decides.
    bool ChooseTarget(ProcessId processId, std::optional<std::uint64_t> started);
    Address MaxAppAddress() const { return Space.Highest(); }

    void AllocatePattern();
    // Releases the pattern; a second call does nothing. Gives whether this
    // call released it.
    bool ReleasePattern();

    // The bytes of the pattern in use; empty when there is no pattern or it
    // has been released.
    std::span<const std::uint8_t> PatternBytes() const;
    // The whole buffer for a prompt to convert into; empty once released.
    std::span<std::uint8_t> PatternBuffer();
};

}  // namespace kova
