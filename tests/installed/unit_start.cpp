#include "tests/installed/unit_start.h"

#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/installed/installed_package.h"
#include "tests/installed/service_rights.h"

namespace kova::test {

namespace {

namespace fs = std::filesystem;

int LastCapability() {
    std::ifstream last("/proc/sys/kernel/cap_last_cap");
    int capability = CAP_LAST_CAP;
    last >> capability;
    return capability;
}

}  // namespace

uid_t FreeUserId() {
    uid_t id = 61184;
    while (::getpwuid(id) != nullptr) {
        ++id;
    }
    return id;
}

std::function<bool()> AsTheUnitRunsIt(uid_t uid) {
    return [uid, lastCapability = LastCapability()] {
        const auto fail = [](const char* what) {
            std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
            return false;
        };
        // Accept=no: the first connection to the socket starts the service,
        // which finds that connection waiting.
        pollfd connection{3, POLLIN, 0};
        while (::poll(&connection, 1, -1) < 0) {
            if (errno != EINTR) {
                return fail("waiting for the first connection");
            }
        }
        // ProtectProc=invisible: /proc with hidepid=invisible, in mounts of
        // its own.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "hidepid=invisible") != 0) {
            return fail("mounting /proc with hidepid=invisible");
        }
        // CapabilityBoundingSet=, while CAP_SETPCAP is still held.
        for (int capability = 0; capability <= lastCapability; ++capability) {
            if ((kServiceCapabilities & (std::uint64_t{1} << capability)) == 0 &&
                ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
                return fail("dropping from the bounding set");
            }
        }
        // DynamicUser=: ids of its own and no other group; the permitted set
        // kept through the change.
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            return fail("changing to the service's own user");
        }
        // AmbientCapabilities=: the three, raised into the ambient set, which
        // needs them permitted and inheritable.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
            data[word].permitted = data[word].effective = data[word].inheritable =
                static_cast<std::uint32_t>(kServiceCapabilities >> (32 * word));
        }
        if (::syscall(SYS_capset, &header, data) != 0) {
            return fail("raising the ambient capabilities");
        }
        for (int capability = 0; capability <= lastCapability; ++capability) {
            if ((kServiceCapabilities & (std::uint64_t{1} << capability)) != 0 &&
                ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) {
                return fail("raising the ambient capabilities");
            }
        }
        // NoNewPrivileges=
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            return fail("no new privileges");
        }
        // The socket on descriptor 3, announced as systemd announces it.
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        return true;
    };
}

int MakeUnitSocket(gid_t group, bool& madeFolder, std::string& error) {
    const fs::path folder = fs::path(kAccessSocket).parent_path();
    if (::mkdir(folder.c_str(), 0755) == 0) {
        madeFolder = true;
        ::chmod(folder.c_str(), 0755);
    } else if (errno != EEXIST) {
        error = "cannot make " + folder.string() + ": " + std::strerror(errno);
        return -1;
    }
    struct stat existing {};
    if (::lstat(kAccessSocket, &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(kAccessSocket);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kAccessSocket, sizeof address.sun_path - 1);
    const mode_t before = ::umask(0177);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(before);
    if (!bound || ::chown(kAccessSocket, 0, group) != 0 || ::chmod(kAccessSocket, 0660) != 0 ||
        ::listen(fd, 16) != 0) {
        error = std::string("cannot make the socket as its unit does: ") + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace kova::test
