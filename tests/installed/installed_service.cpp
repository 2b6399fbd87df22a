#include "tests/installed/installed_service.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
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
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/installed/installed_package.h"

namespace kova::test {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kStartPatience(20000);
constexpr milliseconds kStopPatience(20000);
constexpr milliseconds kCommandPatience(60000);

constexpr std::uint64_t kKept =
    (std::uint64_t{1} << CAP_SYS_PTRACE) | (std::uint64_t{1} << CAP_DAC_OVERRIDE);

// What systemd gives a service, more or less: a plain PATH and nothing of the
// test's.
const std::vector<std::string> kServiceEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LANG=C.UTF-8"};

std::optional<int> Systemctl(std::vector<std::string> arguments, std::string* output = nullptr) {
    arguments.insert(arguments.begin(), FindProgram("systemctl"));
    return RunToEnd(arguments, kServiceEnvironment, kCommandPatience, output);
}

// Whether a Unix stream socket bound at path listens, as /proc/net/unix
// lists it: its flags hold __SO_ACCEPTCON (0x10000) from listen() on.
bool IsListening(const std::string& path) {
    std::ifstream sockets("/proc/net/unix");
    std::string line;
    std::getline(sockets, line);  // the heading
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, bound;
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> bound &&
            bound == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) {
            return true;
        }
    }
    return false;
}

std::string StatusField(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key + ":")) {
            const std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

std::string CapabilitySet(std::uint64_t set) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(set));
    return text;
}

// A user id no account has, for the service's own user as DynamicUser=
// gives it one.
uid_t FreeUserId() {
    uid_t id = 61184;
    while (::getpwuid(id) != nullptr) {
        ++id;
    }
    return id;
}

int LastCapability() {
    std::ifstream last("/proc/sys/kernel/cap_last_cap");
    int capability = CAP_LAST_CAP;
    last >> capability;
    return capability;
}

// The unit's settings that concern the service's rights, applied in the
// child before it runs the service (as root, with every capability).
std::function<bool()> AsTheUnitRunsIt(uid_t uid) {
    return [uid, lastCapability = LastCapability()] {
        const auto fail = [](const char* what) {
            std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
            return false;
        };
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
            if ((kKept & (std::uint64_t{1} << capability)) == 0 &&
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
        // AmbientCapabilities=: the two, raised into the ambient set, which
        // needs them permitted and inheritable.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        data[0].permitted = data[0].effective = data[0].inheritable =
            static_cast<std::uint32_t>(kKept);
        if (::syscall(SYS_capset, &header, data) != 0 ||
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_PTRACE, 0, 0) != 0 ||
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) != 0) {
            return fail("raising the ambient capabilities");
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

// The socket as the socket unit makes it (root:group, 0660, in a folder of
// mode 0755); -1 with error set when it cannot be made.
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

}  // namespace

const char* Describe(ServiceStart how) {
    switch (how) {
        case ServiceStart::kSystemd:
            return "systemd";
        case ServiceStart::kRoot:
            return "root";
        case ServiceStart::kUnit:
            return "unit";
    }
    return "?";
}

std::vector<ServiceStart> ServiceStartsHere() {
    if (fs::is_directory("/run/systemd/system")) {
        return {ServiceStart::kSystemd};
    }
    return {ServiceStart::kRoot, ServiceStart::kUnit};
}

std::string ProcessRights(pid_t pid) {
    std::ostringstream rights;
    for (const char* key : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs"}) {
        rights << (rights.tellp() == 0 ? "" : " ") << key << ":" << StatusField(pid, key);
    }
    return rights.str();
}

std::string ServiceRights() {
    std::ostringstream rights;
    rights << "CapInh:" << CapabilitySet(0) << " CapPrm:" << CapabilitySet(kKept)
           << " CapEff:" << CapabilitySet(kKept) << " CapBnd:" << CapabilitySet(kKept)
           << " CapAmb:" << CapabilitySet(0) << " NoNewPrivs:1";
    return rights.str();
}

std::string SocketAttributes() {
    struct stat socket {};
    struct stat folder {};
    if (::lstat(kAccessSocket, &socket) != 0 ||
        ::stat(fs::path(kAccessSocket).parent_path().c_str(), &folder) != 0) {
        return std::string("no ") + kAccessSocket;
    }
    std::ostringstream text;
    text << (S_ISSOCK(socket.st_mode) ? "socket" : "not a socket") << ", uid " << socket.st_uid
         << ", gid " << socket.st_gid << ", mode " << std::oct << (socket.st_mode & 07777)
         << "; folder mode " << (folder.st_mode & 07777);
    return text.str();
}

InstalledService::InstalledService(ServiceStart how, gid_t group, const fs::path& log)
    : how_(how), log_(log) {
    switch (how) {
        case ServiceStart::kSystemd:
            unitsStarted_ = true;
            if (!ExitedCleanly(Systemctl({"start", "kova-accessd.socket"}))) {
                error_ = "systemctl start kova-accessd.socket failed";
                return;
            }
            break;
        case ServiceStart::kRoot:
            program_ = std::make_unique<Program>(Launch{.argv = {kInstalledAccessd},
                                                        .environment = kServiceEnvironment,
                                                        .output = log_.string()});
            break;
        case ServiceStart::kUnit: {
            const int socket = MakeUnitSocket(group, madeFolder_, error_);
            if (socket < 0) {
                return;
            }
            program_ = std::make_unique<Program>(Launch{.argv = {kInstalledAccessd},
                                                        .environment = kServiceEnvironment,
                                                        .output = log_.string(),
                                                        .descriptors = {socket},
                                                        .prepare = AsTheUnitRunsIt(FreeUserId())});
            ::close(socket);
            break;
        }
    }
    if (program_ && program_->pid() == 0) {
        error_ = program_->error() + "; its log: " + LogTail();
        return;
    }
    // Run by root, it makes its socket and then drops all but its two
    // capabilities: serving once both are done.
    const bool listening = WaitUntil(
        [&] {
            return IsListening(kAccessSocket) &&
                   (how_ != ServiceStart::kRoot ||
                    StatusField(program_->pid(), "CapEff") == CapabilitySet(kKept));
        },
        kStartPatience);
    if (!listening) {
        error_ = std::string("the service is not listening at ") + kAccessSocket + " after " +
                 std::to_string(kStartPatience.count() / 1000) + " s; its log: " + LogTail();
    }
}

InstalledService::~InstalledService() {
    if (program_ && program_->pid() != 0) {
        program_->Signal(SIGTERM);
        if (!program_->WaitForExit(kStopPatience)) {
            program_->Kill();
        }
    }
    if (unitsStarted_) {
        Systemctl({"stop", "kova-accessd.socket", "kova-accessd.service"});
    } else {
        struct stat left {};
        if (::lstat(kAccessSocket, &left) == 0 && S_ISSOCK(left.st_mode)) {
            ::unlink(kAccessSocket);
        }
    }
    if (madeFolder_) {
        ::rmdir(fs::path(kAccessSocket).parent_path().c_str());
    }
}

pid_t InstalledService::ServingPid() const {
    if (how_ == ServiceStart::kSystemd) {
        std::string output;
        Systemctl({"show", "-P", "MainPID", "kova-accessd.service"}, &output);
        return static_cast<pid_t>(std::strtol(output.c_str(), nullptr, 10));
    }
    // A service that has ended is no service, though unreaped.
    if (!program_ || program_->pid() == 0 || program_->WaitForExit(milliseconds(0))) {
        return 0;
    }
    return program_->pid();
}

std::string InstalledService::Stop() {
    if (how_ == ServiceStart::kSystemd) {
        std::string wrong;
        if (!ExitedCleanly(Systemctl({"stop", "kova-accessd.socket", "kova-accessd.service"}))) {
            wrong = "systemctl stop failed; ";
        }
        unitsStarted_ = false;
        if (fs::exists(fs::symlink_status(kAccessSocket))) {
            wrong += "the socket is still there after systemctl stop (RemoveOnStop=)";
        }
        return wrong;
    }
    if (!program_ || program_->pid() == 0) {
        return "the service had ended before it was stopped";
    }
    program_->Signal(SIGTERM);
    const std::optional<int> status = program_->WaitForExit(kStopPatience);
    if (!status) {
        program_->Kill();
        return "the service still ran " + std::to_string(kStopPatience.count() / 1000) +
               " s after SIGTERM";
    }
    std::string wrong;
    if (!ExitedCleanly(status)) {
        wrong = "it ended on SIGTERM with " + DescribeStatus(status) + "; ";
    }
    if (how_ == ServiceStart::kUnit) {
        // Made for it, as systemd makes it; it goes with the stop, as
        // RemoveOnStop= has it.
        ::unlink(kAccessSocket);
    } else if (fs::exists(fs::symlink_status(kAccessSocket))) {
        wrong += "it left its socket behind";
    }
    return wrong;
}

std::string InstalledService::LogTail() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string tail;
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
        tail += "\n    " + lines[i];
    }
    return tail;
}

}  // namespace kova::test
