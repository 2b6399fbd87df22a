// A file system of a few hundred KiB that fills up when a test wants it to:
// a tmpfs mounted on a fresh folder, unmounted and removed when this object
// ends. Mounting needs root: a test asks Mounted() and skips without it.
// Header only, so that tests linking no support library can use it.
#pragma once

#include <stdlib.h>  // mkdtemp
#include <sys/mount.h>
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

}  // namespace kova::test
