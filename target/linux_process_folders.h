// A process's folders under /proc, and which one's files serve it.
//
// /proc/PID's files describe the process through its main thread. Once that
// thread has ended while others run (it called pthread_exit), they show
// nothing: maps reads empty, mem no longer opens (or reads nothing on older
// kernels), exe cannot be read, cmdline is empty, and process_vm_readv by
// the pid finds no memory. The same files under /proc/PID/task/TID of a
// thread still running describe the whole process, whose threads share one
// address space and one executable. So the process's own folder serves
// while its main thread lives, and otherwise the folder of another thread
// that does. A thread's folder is opened through the process's own, which
// stays bound to the process it was opened for: the kernel finds only that
// process's threads there, never a later process that took over an id.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <variant>

#include "core/file_descriptor.h"
#include "target/access_protocol.h"

namespace kova::target {

// Whether the memory behind a /proc mem descriptor still exists. Once the
// process has exited (zombie, reaped, or replaced by exec) the file reads
// end of file; while it lives, address 0 reads a byte or fails with EIO.
// Bound to the address space, not to the thread it was opened through.
bool HasAddressSpace(int memFd);

// Whether the task a folder stands for has not been reaped: while it has
// not, its id is not given to another process or thread. Unknown where the
// folder cannot tell (a stand-in tree).
enum class Presence { There, Gone, Unknown };
// processFolder: /proc/PID, asked as a pidfd (signal 0 sends nothing).
Presence ProcessPresence(int processFolder);
// threadFolder: /proc/PID/task/TID, whose entries vanish with the thread.
Presence ThreadPresence(int threadFolder);

// How a folder answered the question FindServingFolder asks of it.
enum class FolderAnswer {
    Serves,
    TryNext,  // not this one: the thread has ended, or this folder shows nothing
    Stop,     // none will: the kernel refused, and the threads share the process's rights
};

// The folder that served: the process's own (thread empty, id the pid) or
// a thread's (/proc/PID/task/TID and its TID).
struct ServingFolder {
    FileDescriptor thread;
    pid_t id = 0;
};

// The rule: asks serves of the process's own folder (ownFolder true), then
// of each other thread's folder in the kernel's order while it answers
// TryNext. The first that serves, or none. The main thread's folder under
// task/ is passed over: its files are the process folder's.
std::optional<ServingFolder> FindServingFolder(
    int processFolder, pid_t pid,
    const std::function<FolderAnswer(int folder, bool ownFolder)>& serves);

// A process's memory file (for reading, or reading and writing) and map
// file, both from the one folder that serves it (a folder serves when its
// memory file opens onto an address space), and which folder that is.
struct ServingFiles {
    ProcessFiles files;
    ServingFolder folder;
};

// The files of the process processFolder stands for, or an errno value:
// EACCES or EPERM when the kernel refused them, else why there is no
// process to open (ESRCH once it has ended, ENOENT when its folder has
// gone).
std::variant<ServingFiles, int> OpenServingFiles(int processFolder, pid_t pid, bool write);

}  // namespace kova::target
