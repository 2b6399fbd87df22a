// The three process-snapshot functions, bound by name at start-up. Any of
// them may be missing; the process list then falls back to trying ids.
#pragma once

#include "target/process_api.h"

namespace kova::target {

struct SnapshotEntryPoints {
    CreateToolhelp32SnapshotProc CreateToolhelp32Snapshot;
    Process32Proc Process32First;
    Process32Proc Process32Next;
};

// Loads "KERNEL32.DLL" and looks up "CreateToolhelp32Snapshot",
// "Process32First" and "Process32Next" in that order. A name that is not
// found, or a library that does not load, leaves its entry unbound.
SnapshotEntryPoints BindSnapshotEntryPoints(ProcessApi& api);

}  // namespace kova::target
