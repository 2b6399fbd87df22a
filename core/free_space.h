// How much more a file system takes: asked before a save and before a
// search that may keep gigabytes of results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kova {

// The bytes an unprivileged user may still write on the file system that
// holds folder: root's reserve is left out even for root, so KOVA never eats
// into it. None when that cannot be told: the folder is missing, or its file
// system reports no size at all (/proc and other pseudo file systems).
std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& folder);

}  // namespace kova
