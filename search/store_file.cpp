#include "search/store_file.h"

#include <fcntl.h>
#include <stdlib.h>  // mkostemp
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    // The pieces in one call, as many as one takes; a short write goes on
    // from where it stopped.
    std::array<iovec, kMostWritePieces> vectors{};
    std::size_t count = 0;
    std::size_t total = 0;
    for (const Bytes piece : pieces) {
        if (count == vectors.size()) {
            return false;
        }
        if (!piece.empty()) {
            vectors[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
            total += piece.size();
        }
    }
    std::size_t first = 0;
    for (std::size_t done = 0; done < total;) {
        const ssize_t written = RetryInterrupted([&] {
            return ::pwritev(fd, vectors.data() + first, static_cast<int>(count - first),
                             static_cast<off_t>(offset + done));
        });
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
        for (auto left = static_cast<std::size_t>(written); left > 0;) {
            const std::size_t taken = std::min(left, vectors[first].iov_len);
            vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + taken;
            vectors[first].iov_len -= taken;
            left -= taken;
            if (vectors[first].iov_len == 0) {
                ++first;
            }
        }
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
