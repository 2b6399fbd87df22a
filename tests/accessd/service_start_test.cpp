// The access service's start and end: which group and socket it takes, the
// socket it makes and removes, and that it serves nobody when it cannot drop
// its capabilities.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accessd/access_service.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;

// A group is a name, or a number short enough to be a group id: a longer
// one is no group (as a number it would wrap, or not be read at all), and
// the service stops before it makes its socket.
TEST(AccessServiceStart, StopsOnAGroupItCannotName) {
    for (const char* group : {"9999999999", "99999999999", "123456789012345678901234567890",
                              "no-such-group-of-kova-tests", "12a", ""}) {
        SCOPED_TRACE(std::string("group '") + group + "'");
        const TempDir dir("kova-accessd-start-");
        const fs::path socket = dir / "access.socket";
        StartedService service({"--socket", socket.string(), "--group", group});
        EXPECT_EQ(ExitText(service.WaitForExit(socket)), "exit 1");
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }
}

TEST(AccessServiceStart, AStoppedServiceRemovesTheSocketItMade) {
    const TempDir dir("kova-accessd-start-");
    const fs::path socket = dir / "access.socket";
    ServiceProcess service(socket.string(), ::getegid());
    ASSERT_EQ(service.error(), "");
    EXPECT_EQ(ExitText(service.Stop()), "exit 0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// Whether condition holds within 20 s.
bool WaitUntil(const std::function<bool()>& condition) {
    for (int waited = 0; waited < 20000; waited += 10) {
        if (condition()) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

std::ptrdiff_t DescriptorCount(pid_t pid) {
    const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
    return std::distance(fs::begin(fds), fs::end(fds));
}

// Whether signal waits to be taken by the process or its thread, as
// /proc/PID/status shows it (ShdPnd and SigPnd).
bool IsPending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0) {
                return true;
            }
        }
    }
    return false;
}

// A stop asked for while a client is sending its request (the signal
// interrupts the wait for the rest of the line) lets that client be served,
// and then ends the service.
TEST(AccessServiceStart, AStopMidRequestServesThatClientFirst) {
    const TempDir dir("kova-accessd-start-");
    const fs::path socket = dir / "access.socket";
    ServiceProcess service(socket.string(), ::getegid());
    ASSERT_EQ(service.error(), "");
    const std::ptrdiff_t idle = DescriptorCount(service.pid());
    RawClient client(socket.string());
    ASSERT_TRUE(client.Send("r " + std::to_string(::getpid()).substr(0, 1)));
    // Stopped only once it has taken the client, and sent the rest only once
    // it has taken the stop.
    ASSERT_TRUE(WaitUntil([&] { return DescriptorCount(service.pid()) > idle; }));
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return !IsPending(service.pid(), SIGTERM); }));
    ASSERT_TRUE(client.Send(std::to_string(::getpid()).substr(1) + "\n"));
    EXPECT_EQ(client.Answer(), "ok");
    EXPECT_EQ(ExitText(service.Stop()), "exit 0");
}

// Its log names each refusal with the client's uid and pid, one its client
// was no longer there to get among them, and no grant (a window asks many
// times a second).
TEST(AccessServiceStart, LogsRefusalsOnly) {
    const TempDir dir("kova-accessd-start-");
    const fs::path socket = dir / "access.socket";
    const fs::path log = dir / "log";
    StartedService service(
        {"--socket", socket.string(), "--group", std::to_string(::getegid())}, [&log] {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
                ::_exit(125);
            }
        });
    ASSERT_EQ(ExitText(service.WaitForExit(socket)), "still running");
    ASSERT_EQ(AnswerAt(socket), "ok");
    {
        RawClient client(socket.string());
        ASSERT_TRUE(client.Send("r 0\n"));
        ASSERT_EQ(client.Answer(), "bad-process-id");
    }
    {
        // The request ends only with the connection, so the service answers
        // a client that has gone: its send fails (EPIPE).
        RawClient client(socket.string());
        ASSERT_TRUE(client.Send("r 1"));
        client.Close();
    }
    // One client after the other: by this answer the one before is done.
    ASSERT_EQ(AnswerAt(socket), "ok");
    EXPECT_EQ(ExitText(service.Stop()), "exit 0");
    std::ifstream file(log);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const std::string who =
        "uid " + std::to_string(::getuid()) + " pid " + std::to_string(::getpid()) + ": ";
    EXPECT_NE(text.find(who + "bad-process-id\n"), std::string::npos) << text;
    EXPECT_NE(text.find(who + "malformed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(": ok"), std::string::npos) << text;
}

// A log nobody reads any more (its pipe's reader gone) costs the service
// its log lines, not its life: it goes on serving.
TEST(AccessServiceStart, OutlivesItsLogsReader) {
    const TempDir dir("kova-accessd-start-");
    const fs::path socket = dir / "access.socket";
    StartedService service({"--socket", socket.string(), "--group", std::to_string(::getegid())},
                           [] {
                               int log[2];
                               if (::pipe(log) != 0 || ::dup2(log[1], STDERR_FILENO) < 0) {
                                   ::_exit(125);
                               }
                               ::close(log[0]);
                               ::close(log[1]);
                           });
    ASSERT_EQ(ExitText(service.WaitForExit(socket)), "still running");
    {
        RawClient client(socket.string());
        ASSERT_TRUE(client.Send("r 0\n"));
        EXPECT_EQ(client.Answer(), "bad-process-id");
    }
    EXPECT_EQ(AnswerAt(socket), "ok");
    EXPECT_EQ(ExitText(service.Stop()), "exit 0");
}

// An option without its value, or one it does not know, stops it with its
// usage before anything is made.
TEST(AccessServiceStart, StopsOnAnOptionWithoutItsValue) {
    const TempDir dir("kova-accessd-start-");
    const fs::path socket = dir / "access.socket";
    const std::string group = std::to_string(::getegid());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--socket", socket.string(), "--group"},
          std::vector<std::string>{"--group", group, "--socket"},
          std::vector<std::string>{"--socket", socket.string(), "--group", group, "--other"}}) {
        SCOPED_TRACE(args.back());
        StartedService service(args);
        EXPECT_EQ(ExitText(service.WaitForExit(socket)), "exit 2");
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }
}

// A socket it cannot make (a file that is no socket stands at its path)
// stops it: it serves nothing on another.
TEST(AccessServiceStart, StopsWhenItCannotMakeItsSocket) {
    const TempDir dir("kova-accessd-start-");
    const fs::path socket = dir / "access.socket";
    std::ofstream(socket) << "kept\n";
    StartedService service({"--socket", socket.string(), "--group", std::to_string(::getegid())});
    EXPECT_EQ(ExitText(service.WaitForExit()), "exit 1");
    EXPECT_EQ(fs::symlink_status(socket).type(), fs::file_type::regular);
}

// The architecture a system call filter checks for; 0 where the tests set
// none.
#if defined(__x86_64__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kNativeArchitecture = 0;
#endif

// Makes a system call fail with EPERM from here on, as a unit's system call
// filter without it would; only when its first argument is firstArgument,
// where one is given. Whether it could.
bool Deny(long call, std::optional<std::uint32_t> firstArgument = std::nullopt) {
    if (kNativeArchitecture == 0) {
        return false;
    }
    const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_filter deny = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<std::uint32_t>(offsetof(seccomp_data, arch))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArchitecture, 1, 0),
        allow,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 1, 0),
        allow,
    };
    if (firstArgument) {
        // The low word of the first argument, on a little-endian machine.
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                  static_cast<std::uint32_t>(offsetof(seccomp_data, args))));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *firstArgument, 1, 0));
        filter.push_back(allow);
    }
    filter.push_back(deny);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A service that cannot give up what it holds beyond its three capabilities
// (capset refused, or a drop from the bounding set) stops, having served
// nobody.
TEST(AccessServiceStart, ServesNobodyWhenItCannotDropItsCapabilities) {
    const struct {
        const char* what;
        std::function<bool()> deny;
        bool asRoot;  // only root holds a bounding set the service drops from
    } cases[] = {
        {"capset refused", [] { return Deny(SYS_capset); }, false},
        {"bounding set drop refused", [] { return Deny(SYS_prctl, PR_CAPBSET_DROP); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && ::geteuid() != 0) {
            continue;
        }
        const TempDir dir("kova-accessd-start-");
        const fs::path socket = dir / "access.socket";
        StartedService service(
            {"--socket", socket.string(), "--group", std::to_string(::getegid())}, [&c] {
                if (!c.deny()) {
                    ::_exit(125);
                }
            });
        std::optional<int> status = service.WaitForExit(socket);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 125) {
            GTEST_SKIP() << "no system call filter can be set here";
        }
        if (!status) {
            // Its socket is there: whoever comes gets nothing.
            EXPECT_NE(AnswerAt(socket), "ok");
            status = service.WaitForExit();
        }
        EXPECT_EQ(ExitText(status), "exit 1");
    }
}

// The capability sets and the no-new-privileges flag of a process, by the
// names /proc/PID/status gives them.
std::map<std::string, std::uint64_t> RightsOf(pid_t pid) {
    std::map<std::string, std::uint64_t> rights;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const std::size_t colon = line.find(':');
        const std::string key = line.substr(0, colon);
        if (colon != std::string::npos && (key.starts_with("Cap") || key == "NoNewPrivs")) {
            rights[key] =
                std::stoull(line.substr(colon + 1), nullptr, key == "NoNewPrivs" ? 10 : 16);
        }
    }
    return rights;
}

// Raises cap in this process's inheritable and ambient sets, as a caller
// that starts the service with more than it should keep might.
bool RaiseInheritableAndAmbient(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[cap / 32].inheritable |= std::uint32_t{1} << (cap % 32);
    return ::syscall(SYS_capset, &header, data) == 0 &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
}

// Once serving, a service started with every capability, and with some in
// its inheritable and ambient sets, holds CAP_SYS_PTRACE, CAP_DAC_OVERRIDE
// and CAP_PERFMON alone, can never regain another (bounding set, no new
// privileges) and hands nothing on through an exec.
TEST(AccessServiceStart, KeepsOnlyItsThreeCapabilitiesOnceServing) {
    const auto own = RightsOf(::getpid());
    constexpr std::uint64_t kThree = (std::uint64_t{1} << CAP_SYS_PTRACE) |
                                     (std::uint64_t{1} << CAP_DAC_OVERRIDE) |
                                     (std::uint64_t{1} << CAP_PERFMON);
    constexpr std::uint64_t kOthers = (std::uint64_t{1} << CAP_SYS_ADMIN) |
                                      (std::uint64_t{1} << CAP_NET_ADMIN) |
                                      (std::uint64_t{1} << CAP_SETPCAP);
    if (::geteuid() != 0 || (own.at("CapPrm") & (kThree | kOthers)) != (kThree | kOthers)) {
        GTEST_SKIP() << "needs root with the capabilities it drops";
    }
    const TempDir dir("kova-accessd-start-");
    const fs::path socket = dir / "access.socket";
    StartedService service({"--socket", socket.string(), "--group", std::to_string(::getegid())},
                           [] {
                               if (!RaiseInheritableAndAmbient(CAP_SYS_ADMIN) ||
                                   !RaiseInheritableAndAmbient(CAP_NET_ADMIN)) {
                                   ::_exit(125);
                               }
                           });
    ASSERT_EQ(ExitText(service.WaitForExit(socket)), "still running");
    // It drops what it holds before it serves anyone.
    ASSERT_EQ(AnswerAt(socket), "ok");
    const auto rights = RightsOf(service.pid());
    EXPECT_EQ(rights.at("CapPrm"), kThree);
    EXPECT_EQ(rights.at("CapEff"), kThree);
    EXPECT_EQ(rights.at("CapBnd"), own.at("CapBnd") & kThree);
    EXPECT_EQ(rights.at("CapInh"), 0u);
    EXPECT_EQ(rights.at("CapAmb"), 0u);
    EXPECT_EQ(rights.at("NoNewPrivs"), 1u);
}

// The socket a start by systemd passes: descriptor 3, named by LISTEN_PID
// and LISTEN_FDS. The service takes it when it is one Unix stream socket
// passed to the service itself, serves it and leaves its file where it is;
// otherwise it makes its own socket at its path.
TEST(AccessServiceStart, ServesThePassedSocketOnlyWhenItIsOneUnixStreamSocketForIt) {
    const struct {
        const char* what;
        int domain;
        int type;
        bool forTheService;  // LISTEN_PID names the service, not another process
        const char* count;   // LISTEN_FDS
        bool taken;
    } cases[] = {
        {"a Unix stream socket", AF_UNIX, SOCK_STREAM, true, "1", true},
        {"one passed to another process", AF_UNIX, SOCK_STREAM, false, "1", false},
        {"a datagram socket", AF_UNIX, SOCK_DGRAM, true, "1", false},
        {"a network socket", AF_INET, SOCK_STREAM, true, "1", false},
        {"more than one socket", AF_UNIX, SOCK_STREAM, true, "2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir("kova-accessd-start-");
        const fs::path passedPath = dir / "passed.socket";
        const fs::path ownPath = dir / "own.socket";
        const FileDescriptor passed(::socket(c.domain, c.type | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(passed);
        if (c.domain == AF_UNIX) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, passedPath.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(
                ::bind(passed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                0);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(
                ::bind(passed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                0);
        }
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(::listen(passed.get(), 16), 0);
        }
        StartedService service(
            {"--socket", ownPath.string(), "--group", std::to_string(::getegid())}, [&] {
                // Descriptor 3, open across the exec.
                if (passed.get() == 3) {
                    ::fcntl(3, F_SETFD, 0);
                } else {
                    ::dup2(passed.get(), 3);
                }
                const pid_t named = c.forTheService ? ::getpid() : ::getppid();
                ::setenv("LISTEN_PID", std::to_string(named).c_str(), 1);
                ::setenv("LISTEN_FDS", c.count, 1);
            });
        if (c.taken) {
            EXPECT_EQ(AnswerAt(passedPath), "ok");
            EXPECT_FALSE(fs::exists(fs::symlink_status(ownPath)));
            EXPECT_EQ(ExitText(service.Stop()), "exit 0");
            EXPECT_TRUE(fs::exists(fs::symlink_status(passedPath)));
        } else {
            ASSERT_EQ(ExitText(service.WaitForExit(ownPath)), "still running");
            EXPECT_EQ(AnswerAt(ownPath), "ok");
        }
    }
}

// What may be at the socket's path when the service starts.
struct AtThePath {
    const char* what;
    std::function<void(const fs::path& path, const fs::path& dir)> make;
    bool replaced;
};

// Leaves the file of a Unix socket at path, as a run that ended without
// removing it does.
void LeaveSocket(const fs::path& path) {
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

void LeaveFile(const fs::path& path) {
    std::ofstream(path) << "kept";
}

const AtThePath kAtThePath[] = {
    {"a socket left by an earlier run",
     [](const fs::path& path, const fs::path&) { LeaveSocket(path); }, true},
    {"a file", [](const fs::path& path, const fs::path&) { LeaveFile(path); }, false},
    {"a folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }, false},
    {"a link to a socket",
     [](const fs::path& path, const fs::path& dir) {
         LeaveSocket(dir / "other.socket");
         fs::create_symlink(dir / "other.socket", path);
     },
     false},
    {"a link to a file",
     [](const fs::path& path, const fs::path& dir) {
         LeaveFile(dir / "other");
         fs::create_symlink(dir / "other", path);
     },
     false},
    {"a link to nothing",
     [](const fs::path& path, const fs::path& dir) { fs::create_symlink(dir / "none", path); },
     false},
};

TEST(ListenAt, ReplacesOnlyASocketLeftAtItsPath) {
    for (const AtThePath& c : kAtThePath) {
        SCOPED_TRACE(c.what);
        const TempDir dir("kova-accessd-listen-");
        const fs::path path = dir / "access.socket";
        c.make(path, dir.path());
        const fs::file_type before = fs::symlink_status(path).type();
        std::string error;
        const FileDescriptor listener = accessd::ListenAt(path.string(), ::getegid(), error);
        if (c.replaced) {
            EXPECT_TRUE(listener) << error;
            EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
        } else {
            EXPECT_FALSE(listener);
            EXPECT_NE(error, "");
            EXPECT_EQ(fs::symlink_status(path).type(), before);
            if (before == fs::file_type::regular) {
                std::ifstream file(path);
                std::string text;
                std::getline(file, text);
                EXPECT_EQ(text, "kept");
            }
        }
    }
}

// A path must fit the socket address with its terminating NUL: one that
// fills it is refused with nothing made, one a byte shorter is a socket.
TEST(ListenAt, TakesOnlyAPathTheAddressHoldsWithItsEnd) {
    const TempDir dir("kova-accessd-listen-");
    const std::string folder = dir.path().string() + "/";
    const std::size_t room = sizeof(sockaddr_un{}.sun_path);
    ASSERT_LT(folder.size(), room - 1);
    for (const std::size_t length : {room, room - 1}) {
        SCOPED_TRACE(length);
        const std::string path = folder + std::string(length - folder.size(), 's');
        std::string error;
        const FileDescriptor listener = accessd::ListenAt(path, ::getegid(), error);
        const bool fits = length < room;
        EXPECT_EQ(static_cast<bool>(listener), fits) << error;
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), fits);
    }
}

// The folder made for the socket lets everyone reach the socket inside,
// whatever the umask the service was started with; the socket itself is
// the group's alone.
TEST(ListenAt, MakesTheSocketsFolderAndTheSocketWithTheirModes) {
    for (const mode_t umask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(umask));
        const TempDir dir("kova-accessd-listen-");
        const fs::path folder = dir / "run";
        const fs::path path = folder / "access.socket";
        std::string error;
        const mode_t before = ::umask(umask);
        const FileDescriptor listener = accessd::ListenAt(path.string(), ::getegid(), error);
        ::umask(before);
        ASSERT_TRUE(listener) << error;
        struct stat made {};
        ASSERT_EQ(::stat(folder.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat(path.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0660u);
    }
}

}  // namespace
}  // namespace kova::test
