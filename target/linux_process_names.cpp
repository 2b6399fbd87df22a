#include "target/linux_process_names.h"

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/file_descriptor.h"
#include "target/linux_proc_text.h"
#include "target/linux_process_folders.h"

namespace kova::target {

namespace {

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
std::optional<std::string> WineProgramName(const std::optional<std::string>& cmdline) {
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

}  // namespace

// Under Wine the executable is the loader, the same for every Windows
// program, so those are named by the program they run.
std::string ReadProcessName(const std::string& procRoot, ProcessId pid) {
    const std::string directory = procRoot + "/" + std::to_string(pid);
    std::optional<std::string> exe = ReadLink(directory + "/exe");
    // Gone with the main thread's memory (or a kernel thread, which has
    // none): a running thread's folder may serve. Refused to others, as
    // every thread's would be.
    std::optional<ServingFolder> thread;
    if (!exe && errno == ENOENT) {
        const FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        thread = FindServingFolder(folder.get(), static_cast<pid_t>(pid), [&](int at, bool own) {
            if (own) {
                return FolderAnswer::TryNext;  // read above
            }
            exe = ReadLinkAt(at, "exe");
            if (exe) {
                return FolderAnswer::Serves;
            }
            return errno == ENOENT || errno == ESRCH ? FolderAnswer::TryNext : FolderAnswer::Stop;
        });
    }
    if (exe) {
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe->ends_with(kDeleted)) {
            exe->resize(exe->size() - kDeleted.size());
        }
        const std::size_t slash = exe->rfind('/');
        std::string base = slash == std::string::npos ? *exe : exe->substr(slash + 1);
        if (IsWineLoader(base)) {
            const std::optional<std::string> cmdline =
                thread ? ReadWholeFileAt(thread->thread.get(), "cmdline")
                       : ReadWholeFile(directory + "/cmdline");
            if (std::optional<std::string> program = WineProgramName(cmdline)) {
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

}  // namespace kova::target
