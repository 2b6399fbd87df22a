#include "core/free_space.h"

#include <sys/statvfs.h>

namespace kova {

std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& folder) {
    struct statvfs system {};
    // A file system without blocks says nothing about room either.
    if (::statvfs(folder.c_str(), &system) != 0 || system.f_blocks == 0) {
        return std::nullopt;
    }
    const std::uint64_t unit = system.f_frsize != 0 ? system.f_frsize : system.f_bsize;
    return static_cast<std::uint64_t>(system.f_bavail) * unit;
}

}  // namespace kova
