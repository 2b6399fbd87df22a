#include "search/store_file.h"

#include <fcntl.h>
#include <stdlib.h>  // mkostemp
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kova::search {

FileDescriptor CreateUnlinkedFile(const std::filesystem::path& folder) {
    FileDescriptor file(RetryInterrupted(
        [&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
    // EOPNOTSUPP: the file system has no unnamed files; EISDIR: a kernel
    // that does not know the flag opened the folder itself; EINVAL: either.
    if (!file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        return CreateNamedThenUnlinked(folder);
    }
    return file;
}

FileDescriptor CreateNamedThenUnlinked(const std::filesystem::path& folder) {
    std::string name = (folder / "kova-results-XXXXXX").string();
    // mkostemp creates the file 0600 and fails rather than reuse a name.
    FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (file && ::unlink(name.c_str()) != 0) {
        return FileDescriptor();
    }
    return file;
}

bool WriteAt(int fd, std::span<const Bytes> pieces, std::uint64_t offset) {
    for (const Bytes piece : pieces) {
        const std::size_t written = TransferAll(piece.size(), [&](std::size_t done) {
            return ::pwrite(fd, piece.data() + done, piece.size() - done,
                            static_cast<off_t>(offset + done));
        });
        if (written != piece.size()) {
            return false;
        }
        offset += piece.size();
    }
    return true;
}

bool ReadAt(int fd, MutableBytes bytes, std::uint64_t offset) {
    return TransferAll(bytes.size(), [&](std::size_t done) {
               return ::pread(fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(offset + done));
           }) == bytes.size();
}

}  // namespace kova::search
