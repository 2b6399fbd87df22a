// A file system of a few hundred KiB that fills up when a test wants it to:
// a tmpfs mounted on a fresh folder, unmounted and removed when this object
// ends. SmallDisk mounts it where everyone sees it, which needs root;
// UnsharedDisk in a mount namespace of a child of its own, which an
// ordinary user may make too. A test asks Mounted() and skips without it.
// Header only, so that tests linking no support library can use it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>  // mkdtemp
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kova::test {

class SmallDisk {
  public:
    // size as tmpfs takes it: "256k", "1m".
    explicit SmallDisk(const std::string& size) {
        if (::geteuid() != 0) {
            error_ = "mounts a small tmpfs: run as root (CI does)";
            return;
        }
        std::string folder = (std::filesystem::temp_directory_path() / "kova-disk-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            error_ = std::string("cannot make a folder: ") + std::strerror(errno);
            return;
        }
        path_ = folder;
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("kova-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    // Why it is not mounted.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

// A small tmpfs in the mount namespace of a child that does nothing but
// hold it: the child unshares its user (unless it is root and the system
// lets root unshare mounts alone) and mount namespaces, mounts the tmpfs on
// a fresh folder and waits. Everyone else sees the folder empty; this
// process reaches the tmpfs through /proc/CHILD/root, as the owner of the
// child's namespaces. Ends the child and removes the folder when it ends.
class UnsharedDisk {
  public:
    // size as tmpfs takes it: "256k", "1m".
    explicit UnsharedDisk(const std::string& size) {
        std::string folder = (std::filesystem::temp_directory_path() / "kova-disk-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            error_ = std::string("cannot make a folder: ") + std::strerror(errno);
            return;
        }
        folder_ = folder;
        // Made before the fork: the child only makes system calls.
        const std::string options = "size=" + size + ",mode=0700";
        const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
        const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
        const bool root = ::geteuid() == 0;
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
            return;
        }
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const Failure failure =
                MountInChild(folder.c_str(), options.c_str(), uidMap, gidMap, root);
            if (::write(ready[1], &failure, sizeof failure) != sizeof failure ||
                failure.step != 0) {
                ::_exit(1);
            }
            char sink[16];
            while (::read(hold[0], sink, sizeof sink) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        Failure failure{.step = kNotStarted, .error = errno};
        if (child > 0) {
            child_ = child;
            if (::read(ready[0], &failure, sizeof failure) != sizeof failure) {
                failure = {.step = kNotStarted, .error = 0};
            }
        }
        ::close(ready[0]);
        if (failure.step != 0) {
            error_ = std::string(StepName(failure.step)) + ": " + std::strerror(failure.error);
            return;
        }
        path_ = std::filesystem::path("/proc") / std::to_string(child) / "root" /
                folder_.relative_path();
        mounted_ = true;
    }
    ~UnsharedDisk() {
        if (hold_ >= 0) {
            ::close(hold_);
        }
        if (child_ > 0) {
            ::waitpid(child_, nullptr, 0);
        }
        if (!folder_.empty()) {
            ::rmdir(folder_.c_str());
        }
    }
    UnsharedDisk(const UnsharedDisk&) = delete;
    UnsharedDisk& operator=(const UnsharedDisk&) = delete;

    bool Mounted() const { return mounted_; }
    // Why it is not mounted.
    const std::string& error() const { return error_; }
    // The tmpfs as this process reaches it.
    const std::filesystem::path& path() const { return path_; }

  private:
    struct Failure {
        int step = 0;  // 0: mounted
        int error = 0;
    };
    enum : int { kUnshare = 1, kMaps, kPrivate, kMount, kNotStarted };

    static const char* StepName(int step) {
        switch (step) {
            case kUnshare:
                return "cannot unshare the user and mount namespaces";
            case kMaps:
                return "cannot map this user into a user namespace";
            case kPrivate:
                return "cannot make the namespace's mounts private";
            case kMount:
                return "cannot mount a tmpfs in a namespace of its own";
            default:
                return "cannot start the child that holds the tmpfs";
        }
    }

    static bool WriteTo(const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return written;
    }

    // The child's side, between fork and exit.
    static Failure MountInChild(const char* folder, const char* options, const std::string& uidMap,
                                const std::string& gidMap, bool root) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            if (!WriteTo("/proc/self/setgroups", "deny") ||
                !WriteTo("/proc/self/uid_map", uidMap) || !WriteTo("/proc/self/gid_map", gidMap)) {
                return {kMaps, errno};
            }
        } else if (!root || ::unshare(CLONE_NEWNS) != 0) {
            return {kUnshare, errno};
        }
        // Nothing mounted here reaches the namespace it came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return {kPrivate, errno};
        }
        if (::mount("kova-test", folder, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            return {kMount, errno};
        }
        return {};
    }

    std::filesystem::path folder_;
    std::filesystem::path path_;
    pid_t child_ = 0;
    int hold_ = -1;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace kova::test
