// The file a number store moves its runs to: a temporary file that no name
// reaches from the moment it exists, readable and writable by its owner
// alone, gone when its descriptor closes, even when KOVA is killed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/codecs.h"
#include "core/file_descriptor.h"

namespace kova::search {

// A file without a name in folder: O_TMPFILE where the file system offers
// it, else CreateNamedThenUnlinked. Owns nothing when neither works (the
// folder is missing or not writable, the disk is full).
FileDescriptor CreateUnlinkedFile(const std::filesystem::path& folder);

// The way for file systems without O_TMPFILE: a fresh name from mkstemp,
// unlinked at once; owns nothing when the name cannot be taken away.
FileDescriptor CreateNamedThenUnlinked(const std::filesystem::path& folder);

// The most pieces one WriteAt takes.
inline constexpr std::size_t kMostWritePieces = 4;

// Writes the pieces one after the other from offset on, in one call where
// the file takes them all; false when any of it could not be written (the
// disk is full) or there are more than kMostWritePieces. Positioned, so
// several threads can share a descriptor.
bool WriteAt(int fd, std::span<const Bytes> pieces, std::uint64_t offset);

// Reads bytes.size() bytes from offset on; false when fewer come.
bool ReadAt(int fd, MutableBytes bytes, std::uint64_t offset);

}  // namespace kova::search
