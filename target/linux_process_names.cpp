#include "target/linux_process_names.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "target/linux_proc_text.h"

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

}  // namespace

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

}  // namespace kova::target
