#include "target/linux_process_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "target/linux_proc_text.h"

namespace kova::target {

namespace {

// The ids listed in the process's task folder; none when it cannot be read
// (the process has gone), and none without a look inside when the main
// thread is its only entry: the folder counts a link for each thread beside
// its own two, as a folder counts its subfolders. Most processes without an
// executable to read are kernel threads, each alone.
std::vector<pid_t> ThreadIds(int processFolder) {
    std::vector<pid_t> ids;
    struct stat task {};
    if (::fstatat(processFolder, "task", &task, 0) != 0 || task.st_nlink == 3) {
        return ids;
    }
    const int fd = ::openat(processFolder, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (directory == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return ids;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (const auto id = ParseDecimal<pid_t>(entry->d_name)) {
            ids.push_back(*id);
        }
    }
    ::closedir(directory);
    return ids;
}

bool ThreadEnded(int error) {
    return error == ENOENT || error == ESRCH;
}

}  // namespace

bool HasAddressSpace(int memFd) {
    std::uint8_t byte = 0;
    return RetryInterrupted([&] { return ::pread(memFd, &byte, 1, 0); }) != 0;
}

// EPERM still means it is there.
Presence ProcessPresence(int processFolder) {
    if (::syscall(SYS_pidfd_send_signal, processFolder, 0, nullptr, 0) == 0 || errno == EPERM) {
        return Presence::There;
    }
    return errno == ESRCH ? Presence::Gone : Presence::Unknown;
}

// A thread folder is no pidfd; looking an entry up in it asks the kernel
// whether the thread is still attached to its id.
Presence ThreadPresence(int threadFolder) {
    if (::faccessat(threadFolder, "stat", F_OK, 0) == 0) {
        return Presence::There;
    }
    return ThreadEnded(errno) ? Presence::Gone : Presence::Unknown;
}

std::optional<ServingFolder> FindServingFolder(
    int processFolder, pid_t pid,
    const std::function<FolderAnswer(int folder, bool ownFolder)>& serves) {
    switch (serves(processFolder, true)) {
        case FolderAnswer::Serves:
            return ServingFolder{FileDescriptor(), pid};
        case FolderAnswer::Stop:
            return std::nullopt;
        case FolderAnswer::TryNext:
            break;
    }
    for (const pid_t id : ThreadIds(processFolder)) {
        if (id == pid) {
            continue;
        }
        const std::string name = "task/" + std::to_string(id);
        FileDescriptor thread(
            ::openat(processFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!thread) {
            continue;  // ended since the list was read
        }
        switch (serves(thread.get(), false)) {
            case FolderAnswer::Serves:
                return ServingFolder{std::move(thread), id};
            case FolderAnswer::Stop:
                return std::nullopt;
            case FolderAnswer::TryNext:
                break;
        }
    }
    return std::nullopt;
}

std::variant<ServingFiles, int> OpenServingFiles(int processFolder, pid_t pid, bool write) {
    // Opening the memory file performs the kernel's ptrace access check, for
    // reading or for writing as asked. Close-on-exec: the programs never
    // start other programs.
    const int mode = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    int error = ESRCH;
    ProcessFiles files;
    std::optional<ServingFolder> folder =
        FindServingFolder(processFolder, pid, [&](int at, bool ownFolder) {
            FileDescriptor mem(::openat(at, "mem", mode));
            if (!mem) {
                // Without its memory the main thread's files belong to root, so
                // its own folder refuses others even where a thread's would not.
                const int why = errno;
                if (ownFolder || !ThreadEnded(why)) {
                    error = why;
                }
                return ownFolder || ThreadEnded(why) ? FolderAnswer::TryNext : FolderAnswer::Stop;
            }
            if (!HasAddressSpace(mem.get())) {
                return FolderAnswer::TryNext;
            }
            FileDescriptor maps(::openat(at, "maps", O_RDONLY | O_CLOEXEC));
            if (!maps) {
                const int why = errno;
                if (!ownFolder && ThreadEnded(why)) {
                    return FolderAnswer::TryNext;
                }
                error = why;
                return FolderAnswer::Stop;
            }
            files = {std::move(mem), std::move(maps)};
            return FolderAnswer::Serves;
        });
    if (!folder) {
        return error;
    }
    return ServingFiles{std::move(files), std::move(*folder)};
}

}  // namespace kova::target
