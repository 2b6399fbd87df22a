/*
 * Resolves three functions of one library by name and returns them as typed entries, each looked
 * up independently of the others.
 */
#include "target/snapshot_entry_points.h"

namespace kova::target {

namespace {

// Takes the function only when the variant holds exactly the type Proc; otherwise it returns a
// value-initialised Proc, so one failed lookup does not stop the next.
template <typename Proc>
Proc Lookup(ProcessApi& api, HMODULE module, std::string_view name) {
    FARPROC found = api.GetProcAddress(module, name);
    if (auto* proc = std::get_if<Proc>(&found)) {
        return *proc;
    }
    return {};
}

}  // namespace

SnapshotEntryPoints BindSnapshotEntryPoints(ProcessApi& api) {
    // The load result is not examined: a failed load finds no names below.
    const HMODULE kernel32 = api.LoadLibraryA("KERNEL32.DLL");
    SnapshotEntryPoints entry;
    entry.CreateToolhelp32Snapshot =
        Lookup<CreateToolhelp32SnapshotProc>(api, kernel32, "CreateToolhelp32Snapshot");
    entry.Process32First = Lookup<Process32Proc>(api, kernel32, "Process32First");
    entry.Process32Next = Lookup<Process32Proc>(api, kernel32, "Process32Next");
    return entry;
}

}  // namespace kova::target
