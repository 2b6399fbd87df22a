/*
 * Reads whole files and link targets into strings, giving none on failure. The path and folder
 * forms open a descriptor and pass it to the descriptor form, which closes nothing itself.
 */
#include "target/linux_proc_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/file_descriptor.h"

namespace kova::target {

std::optional<std::string> ReadWholeFile(int fd) {
    // Rewinding lets a descriptor that is kept open be read again from its start.
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return ReadToEnd(fd);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return ReadWholeFile(fd.get());
}

std::optional<std::string> ReadWholeFileAt(int folder, const char* name) {
    const FileDescriptor fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    return ReadWholeFile(fd.get());
}

std::optional<std::string> ReadLink(const std::string& path) {
    return ReadLinkAt(AT_FDCWD, path.c_str());
}

std::optional<std::string> ReadLinkAt(int folder, const char* name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
    // readlinkat cuts a long target without an error, so a full buffer counts as too long, and
    // errno must be set by hand.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        if (n > 0) {
            errno = ENAMETOOLONG;
        }
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

}  // namespace kova::target
