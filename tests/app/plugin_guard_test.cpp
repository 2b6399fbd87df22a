// The guard through the real program and Qt's real plugin loading. A folder
// holds a probe platform plugin for the platform "kova-probe"; it is offered
// to kova through QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH or
// -platformpluginpath, and kova is started with
// QT_QPA_PLATFORM=kova-probe;offscreen, a list of platform names that a
// privileged start keeps, so that Qt asks for the probe first in every start:
// - an ordinary start loads the probe (which proves that a load is seen),
//   then goes on to Qt's own offscreen platform;
// - a root start and a secure-execution start (a copy of kova with a file
//   capability) find no "kova-probe" and start Qt's own offscreen platform,
//   with the probe never mapped and never run.
// A platform plugin claiming "offscreen" itself would not do: Qt looks in
// its own folder before the one QT_QPA_PLATFORM_PLUGIN_PATH or
// -platformpluginpath names, and takes the first plugin of a name.
// Starting as another user needs root; without it only the ordinary start
// runs, as the test's own user. (A setuid start Qt refuses by itself.)
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Bounds each wait for the program, so that one that never gets anywhere
// fails the test instead of hanging it: polls of 10 ms, 120 s in all.
constexpr int kPolls = 12000;

bool IsRoot() {
    return ::geteuid() == 0;
}

// The ways a plugin folder can be offered to Qt.
struct Route {
    const char* name;
    const char* variable;  // an environment variable, or none: the argument
    bool platformsFolder;  // the folder given is "platforms" itself
};
const Route kRoutes[] = {
    {"QT_PLUGIN_PATH", "QT_PLUGIN_PATH", false},
    {"QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", true},
    {"-platformpluginpath", nullptr, true},
};

// Who the program runs as.
struct Identity {
    std::optional<uid_t> uid;  // switched to before the exec; none: the test's own
    gid_t gid = 0;
    uid_t effectiveUid = 0;  // the program's, after the exec
};

// The kova program, started in the background, killed and reaped when this
// ends.
class Running {
  public:
    Running() = default;
    ~Running() { End(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid = -1;
    bool exited = false;
    int status = 0;

    // Whether it has exited (and been reaped) by now.
    bool Exited() {
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
        }
        return exited;
    }
    void End() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            exited = true;
        }
    }
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sanitizer options without their log_path, whose reports then go to the
// standard error.
std::string WithoutLogPath(const std::string& options) {
    std::string kept;
    std::istringstream parts(options);
    for (std::string part; std::getline(parts, part, ':');) {
        if (!part.starts_with("log_path=")) {
            kept += (kept.empty() ? "" : ":") + part;
        }
    }
    return kept;
}

// Whether the program's output holds a sanitizer's report.
bool HasSanitizerReport(const std::string& output) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        if (output.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A value the kernel handed the process at its start (getauxval's), or
// none.
std::optional<unsigned long> AuxiliaryValue(pid_t pid, unsigned long type) {
    const std::string vector = ReadText("/proc/" + std::to_string(pid) + "/auxv");
    unsigned long entry[2];
    for (std::size_t at = 0; at + sizeof entry <= vector.size(); at += sizeof entry) {
        std::memcpy(entry, vector.data() + at, sizeof entry);
        if (entry[0] == type) {
            return entry[1];
        }
    }
    return std::nullopt;
}

// The lines of the process's memory map that hold part (a file's path).
std::vector<std::string> MappedFiles(pid_t pid, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream maps(ReadText("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Whether the process has code of a file whose path holds part in memory:
// the loader maps a library's code executable, where Qt, looking for a
// plugin's metadata before it loads any, maps the whole file read-only for
// a moment.
bool HasCodeOf(pid_t pid, const std::string& part) {
    for (const std::string& line : MappedFiles(pid, part)) {
        std::istringstream fields(line);
        std::string range, permissions;
        if (fields >> range >> permissions && permissions.find('x') != std::string::npos) {
            return true;
        }
    }
    return false;
}

class PluginGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reachable by the other users the test starts the program as.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        fs::create_directories(platforms_);
        // The probe writes its marker here, as whichever user loaded it.
        fs::permissions(plugins_, fs::perms::all);
        fs::copy_file(KOVA_PROBE_PLUGIN, platforms_ / fs::path(KOVA_PROBE_PLUGIN).filename());
        fs::create_directories(dir_ / "logs");
    }

    // A copy of kova that other users can run.
    fs::path CopyOfKova(const std::string& name) {
        const fs::path copy = dir_ / name;
        fs::create_directories(copy);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        const fs::path program = copy / "kova";
        fs::copy_file(KOVA_PROGRAM, program);
        EXPECT_EQ(::chmod(program.c_str(), 0755), 0) << std::strerror(errno);
        return program;
    }

    // Gives program the file capability CAP_SYS_PTRACE, effective, as
    // "setcap cap_sys_ptrace=ep" does. Whether it could.
    static bool GiveTracingCapability(const fs::path& program) {
        vfs_cap_data capability{};
        capability.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
        capability.data[0].permitted = htole32(1u << CAP_SYS_PTRACE);
        return ::setxattr(program.c_str(), "security.capability", &capability, sizeof capability,
                          0) == 0;
    }

    // A runtime folder of the program's effective user, as Qt wants one.
    std::string RuntimeFolder(uid_t owner) {
        const fs::path folder = dir_ / ("runtime-" + std::to_string(owner));
        if (!fs::exists(folder)) {
            fs::create_directories(folder);
            EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
            if (IsRoot()) {
                EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0) << std::strerror(errno);
            }
        }
        return folder.string();
    }

    // Starts program as who with the plugin folder offered through route.
    // Its output goes to log_.
    void Start(Running& running, const fs::path& program, const Identity& who, const Route& route) {
        fs::remove(Marker());
        const std::string offered = (route.platformsFolder ? platforms_ : plugins_).string();
        std::vector<std::string> arguments = {program.string()};
        std::vector<std::string> environment = {
            "QT_QPA_PLATFORM=kova-probe;offscreen", "LANG=C.UTF-8",
            "XDG_RUNTIME_DIR=" + RuntimeFolder(who.effectiveUid)};
        if (route.variable != nullptr) {
            environment.push_back(std::string(route.variable) + "=" + offered);
        } else {
            arguments.insert(arguments.end(), {"-platformpluginpath", offered});
        }
        // The sanitizer builds' settings, read before main and so before
        // the guard, with their reports in the program's own output (the
        // test's log_path may be a folder another user cannot write).
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + WithoutLogPath(value));
            }
        }
        log_ = dir_ / "logs" / (std::string(route.name) + "-" + std::to_string(starts_++));

        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const int output = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int failure[2];
        ASSERT_TRUE(output >= 0 && input >= 0 && ::pipe2(failure, O_CLOEXEC) == 0)
            << std::strerror(errno);
        const std::string workdir = dir_.path().string();

        // Between the fork and the exec only system calls; a failure sends
        // its errno through the pipe, which the exec closes otherwise.
        running.pid = ::fork();
        if (running.pid == 0) {
            const rlimit noCore{0, 0};
            int error = 0;
            if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
                ::dup2(output, STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0 ||
                ::chdir(workdir.c_str()) != 0) {
                error = errno;
            } else if (who.uid && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 ||
                                   ::setuid(*who.uid) != 0)) {
                error = errno;
            } else {
                ::execve(argv[0], argv.data(), envp.data());
                error = errno;
            }
            [[maybe_unused]] const ssize_t sent = ::write(failure[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(failure[1]);
        ::close(output);
        ::close(input);
        ASSERT_GT(running.pid, 0) << std::strerror(errno);
        int error = 0;
        const ssize_t got = ::read(failure[0], &error, sizeof error);
        ::close(failure[0]);
        ASSERT_EQ(got, 0) << program << " did not start: " << std::strerror(error);
    }

    // What the program did first of: exit, load the probe (its marker is
    // there), or load Qt's own offscreen platform plugin.
    enum class Seen { Exited, ProbeRan, QtOffscreen, Nothing };

    Seen WaitForPlatform(Running& running) {
        for (int poll = 0; poll < kPolls; ++poll) {
            // The map before the marker: the probe marks its load before Qt
            // turns to the next platform, so a marker still missing after
            // the map was read means the probe had not run when the map
            // showed Qt's plugin.
            const bool offscreen = HasCodeOf(running.pid, kQtOffscreen);
            if (fs::exists(Marker())) {
                return Seen::ProbeRan;
            }
            if (offscreen) {
                return Seen::QtOffscreen;
            }
            if (running.Exited()) {
                return fs::exists(Marker()) ? Seen::ProbeRan : Seen::Exited;
            }
            ::usleep(10000);
        }
        return Seen::Nothing;
    }

    // An ordinary start: the probe is loaded and run.
    void ExpectProbeLoaded(const fs::path& program, const Identity& who, const Route& route) {
        Running running;
        ASSERT_NO_FATAL_FAILURE(Start(running, program, who, route));
        const Seen seen = WaitForPlatform(running);
        EXPECT_EQ(seen, Seen::ProbeRan)
            << "no load of the probe seen (" << Describe(seen) << "); its output:\n"
            << ReadText(log_);
        running.End();
        EXPECT_FALSE(HasSanitizerReport(ReadText(log_))) << ReadText(log_);
    }

    // A privileged start: Qt's own offscreen platform, the probe neither
    // mapped nor run. secure: the start is to be a secure-execution one.
    void ExpectOnlyQtsOwnPlatform(const fs::path& program, const Identity& who, bool secure,
                                  const Route& route) {
        Running running;
        ASSERT_NO_FATAL_FAILURE(Start(running, program, who, route));
        const Seen seen = WaitForPlatform(running);
        ASSERT_EQ(seen, Seen::QtOffscreen)
            << "Qt's offscreen platform not started (" << Describe(seen) << "); its output:\n"
            << ReadText(log_);
        EXPECT_EQ(AuxiliaryValue(running.pid, AT_SECURE), secure ? 1u : 0u);
        EXPECT_TRUE(MappedFiles(running.pid, plugins_.string()).empty())
            << "the offered folder's plugin is mapped";
        EXPECT_FALSE(fs::exists(Marker())) << "the probe ran";
        running.End();
        EXPECT_FALSE(fs::exists(Marker())) << "the probe ran before the program ended";
        EXPECT_FALSE(HasSanitizerReport(ReadText(log_))) << ReadText(log_);
    }

    static const char* Describe(Seen seen) {
        switch (seen) {
            case Seen::Exited:
                return "it exited first";
            case Seen::ProbeRan:
                return "the probe ran";
            case Seen::QtOffscreen:
                return "Qt's own offscreen plugin was loaded first";
            case Seen::Nothing:
                return "nothing happened within the bound";
        }
        return "";
    }

    fs::path Marker() const { return plugins_ / "probe-loaded"; }

    static constexpr const char* kQtOffscreen = "/platforms/libqoffscreen.so";

    TempDir dir_{"kova-plugin-guard-"};
    const fs::path plugins_ = dir_ / "plugins";
    const fs::path platforms_ = plugins_ / "platforms";
    fs::path log_;
    int starts_ = 0;
};

TEST_F(PluginGuard, AnOrdinaryStartLoadsThePluginItIsOffered) {
    const bool root = IsRoot();
    const fs::path program = root ? CopyOfKova("ordinary") : fs::path(KOVA_PROGRAM);
    const Identity who =
        root ? Identity{kNobody, kNogroup, kNobody} : Identity{std::nullopt, 0, ::geteuid()};
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        ExpectProbeLoaded(program, who, route);
    }
}

TEST_F(PluginGuard, ARootStartLoadsOnlyQtsOwnPlatform) {
    if (!IsRoot()) {
        GTEST_SKIP() << "a root start needs the test to run as root (CI does)";
    }
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        ExpectOnlyQtsOwnPlatform(KOVA_PROGRAM, {std::nullopt, 0, 0}, false, route);
    }
}

TEST_F(PluginGuard, AFileCapabilityStartLoadsOnlyQtsOwnPlatform) {
    if (!IsRoot()) {
        GTEST_SKIP() << "a file capability and a start as another user need the test to run as "
                        "root (CI does)";
    }
    // The way README offers to read other users' processes: run by an
    // ordinary user, the copy gets the capability and the kernel marks the
    // start AT_SECURE, with no root involved.
    const fs::path program = CopyOfKova("capable");
    if (!GiveTracingCapability(program)) {
        GTEST_SKIP() << "this file system or process cannot give " << program
                     << " a file capability: " << std::strerror(errno);
    }
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        ExpectOnlyQtsOwnPlatform(program, {kNobody, kNogroup, kNobody}, true, route);
    }
}

}  // namespace
}  // namespace kova::test
