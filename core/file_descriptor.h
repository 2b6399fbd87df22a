// Ownership of one POSIX file descriptor.
#pragma once

#include <unistd.h>

namespace kova {

// Closes the descriptor on every path. A negative value owns nothing, so the
// result of open() can be taken as it is and tested afterwards. The result of
// the close is dropped: by then there is nobody left to tell.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace kova
