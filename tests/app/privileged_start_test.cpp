// The guard's decisions: which starts count as privileged, what of the
// environment such a start keeps, and how many arguments Qt gets; and, in a
// child process, GuardStart applying them to a real environment.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/privileged_start.h"

namespace kova::app {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using Environment = std::vector<std::string>;

// Stands in for the password entry of the effective user. As a constant it keeps the
// StartEnvironment tests independent of the accounts on the machine that runs them.
const EffectiveUser kRoot{"root", "/root"};

// What a privileged start of kRoot gives: kept, then the entries it sets.
Environment KeptFor(Environment kept) {
    // The matchers compare position by position, so this order is part of the contract: the kept
    // entries in their original order, then HOME, USER, LOGNAME and PATH. For kept {"DISPLAY=:1"}
    // that is five entries with PATH last; for an empty list, just the four.
    kept.insert(kept.end(), {"HOME=/root", "USER=root", "LOGNAME=root",
                             std::string("PATH=") + kPrivilegedPath});
    return kept;
}

// Either sign is enough by itself: (0, 0) and (1000, 1) are both privileged, while a nonzero user
// id with a zero flag is not, whichever id it is.
TEST(PrivilegedStart, IsRootOrASecureExecutionStart) {
    struct Case {
        uid_t effectiveUid;
        // Holds the AT_SECURE value of the auxiliary vector, in the type getauxval returns.
        unsigned long secureExecution;
        bool privileged;
    };
    const Case cases[] = {
        {0, 0, true},      // root: sudo, su, a root shell
        {0, 1, true},      // setuid root
        {1000, 1, true},   // file capabilities, or setuid/setgid to another user
        {1000, 0, false},  // an ordinary start
        {65534, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPrivilegedStart(c.effectiveUid, c.secureExecution), c.privileged)
            << "euid " << c.effectiveUid << ", AT_SECURE " << c.secureExecution;
    }
}

// Each row goes through StartEnvironment as a privileged start, and the complete result is
// compared. An entry that slips through, goes missing or changes place therefore fails its row.
TEST(PrivilegedStart, KeepsTheDisplayAndLocaleAndDropsEverythingElse) {
    struct Case {
        const char* what;
        Environment environment;
        Environment kept;  // before the entries the start sets
    };
    // In the row on repeated names the first entry decides for the name, even when it is rejected:
    // "QT_QPA_PLATFORM=xcb:x=y" fails the value check, and the acceptable "xcb" after it must not
    // take its place. Otherwise the result would hold a value that getenv did not report before.
    const Case cases[] = {
        {"the display",
         {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "WAYLAND_DISPLAY=wayland-0",
          "XDG_RUNTIME_DIR=/run/user/1000", "XDG_SESSION_TYPE=wayland"},
         {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "WAYLAND_DISPLAY=wayland-0",
          "XDG_RUNTIME_DIR=/run/user/1000", "XDG_SESSION_TYPE=wayland"}},
        {"the locale",
         {"LANG=ja_JP.UTF-8", "LANGUAGE=ja:en", "LC_ALL=C", "LC_CTYPE=en_US.UTF-8",
          "LC_TIME=de_DE.UTF-8@euro", "TZ=Europe/Berlin"},
         {"LANG=ja_JP.UTF-8", "LANGUAGE=ja:en", "LC_ALL=C", "LC_CTYPE=en_US.UTF-8",
          "LC_TIME=de_DE.UTF-8@euro", "TZ=Europe/Berlin"}},
        {"Qt's plugin, library and configuration paths",
         {"QT_PLUGIN_PATH=/home/u/p", "QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/p/platforms",
          "QT_QPA_PLATFORMTHEME=gtk3", "QT_QPA_GENERIC_PLUGINS=evdevmouse",
          "QT_STYLE_OVERRIDE=fusion", "QT_IM_MODULE=ibus", "QT_XCB_GL_INTEGRATION=xcb_egl",
          "QT_VULKAN_LIB=/home/u/libvulkan.so", "QT_LOAD_TESTABILITY=1",
          "QT_LOGGING_CONF=/home/u/l.ini", "QT_LOGGING_RULES=*=true", "QT_QPA_FONTDIR=/home/u/f",
          "QT_DEBUG_PLUGINS=1", "QT_SCALE_FACTOR=2"},
         {}},
        {"the folders other libraries search and the loader's variables",
         {"XDG_CONFIG_HOME=/home/u/.config", "XDG_CONFIG_DIRS=/home/u/etc",
          "XDG_DATA_HOME=/home/u/.local/share", "XDG_DATA_DIRS=/home/u/share",
          "XDG_CACHE_HOME=/home/u/.cache", "FONTCONFIG_FILE=/home/u/fonts.conf",
          "FONTCONFIG_PATH=/home/u", "XKB_CONFIG_ROOT=/home/u/xkb", "XCURSOR_PATH=/home/u/c",
          "GTK_MODULES=evil", "GCONV_PATH=/home/u/gconv", "LOCPATH=/home/u/locale",
          "TZDIR=/home/u/zones", "TMPDIR=/home/u/tmp", "LD_PRELOAD=/home/u/x.so",
          "LD_LIBRARY_PATH=/home/u/lib"},
         {}},
        {"the desktop session's variables",
         {"XDG_CURRENT_DESKTOP=GNOME", "DESKTOP_SESSION=gnome",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "XMODIFIERS=@im=ibus",
          "SHELL=/bin/bash", "TERM=xterm", "SUDO_USER=u", "MAIL=/var/mail/u"},
         {}},
        {"the caller's own home, name and PATH, which the start replaces",
         {"HOME=/home/u", "USER=u", "LOGNAME=u", "PATH=/home/u/bin:/usr/bin"},
         {}},
        {"a name's first entry, the one getenv sees; a later one never",
         {"DISPLAY=:1", "DISPLAY=:2", "QT_QPA_PLATFORM=xcb:x=y", "QT_QPA_PLATFORM=xcb"},
         {"DISPLAY=:1"}},
        {"entries without a name", {"NOEQUALS", "=value", "DISPLAY"}, {}},
    };
    for (const Case& c : cases) {
        // The second argument marks the start as privileged; with false the same call would hand
        // every entry back.
        EXPECT_THAT(StartEnvironment(c.environment, true, kRoot), ElementsAreArray(KeptFor(c.kept)))
            << c.what;
    }
}

// Values that could name a file or pass options to a plugin.
TEST(PrivilegedStart, KeepsACheckedValueOnlyWhenItNamesNoFile) {
    // One entry per row, so the outcome depends on that entry alone and not on its neighbours or
    // on duplicates.
    struct Case {
        std::string entry;
        bool kept;
    };
    // Near misses sit beside accepted values to pin each limit. "wayland;xcb" is a list of two
    // names, but an empty element, as in "wayland;;xcb" or "xcb;", rejects the whole value.
    // "LC_MY_OWN" passes as a name, while "LC_" has nothing after the prefix and "LC_lower" has
    // small letters.
    const Case cases[] = {
        {"QT_QPA_PLATFORM=xcb", true},
        {"QT_QPA_PLATFORM=offscreen", true},
        {"QT_QPA_PLATFORM=wayland-egl", true},
        {"QT_QPA_PLATFORM=wayland;xcb", true},
        {"QT_QPA_PLATFORM=offscreen:configfile=/home/u/screens.json", false},
        {"QT_QPA_PLATFORM=xcb:", false},
        {"QT_QPA_PLATFORM=vnc:size=800x600", false},
        {"QT_QPA_PLATFORM=/home/u/plugin", false},
        {"QT_QPA_PLATFORM=../platforms/x", false},
        {"QT_QPA_PLATFORM=XCB", false},
        {"QT_QPA_PLATFORM=..", false},
        {"QT_QPA_PLATFORM=xcb.so", false},
        {"QT_QPA_PLATFORM=", false},
        {"QT_QPA_PLATFORM=wayland;;xcb", false},
        {"QT_QPA_PLATFORM=;xcb", false},
        {"QT_QPA_PLATFORM=xcb;", false},
        {"QT_QPA_PLATFORM=xcb wayland", false},
        {"LANG=/home/u/mylocale", false},
        {"LC_MESSAGES=../../home/u/l", false},
        {"LANGUAGE=%s%s%n", false},
        {"LC_=C", false},
        {"LC_lower=C", false},
        {"LC_MY_OWN=C", true},
        {"TZ=UTC", true},
        {"TZ=:Asia/Tokyo", true},
        {"TZ=/usr/share/zoneinfo/Asia/Tokyo", true},
        {"TZ=:/usr/share/zoneinfo/UTC", true},
        {"TZ=JST-9", true},
        {"TZ=/home/u/zone", false},
        {"TZ=:/home/u/zone", false},
        {"TZ=Europe/../../../home/u/zone", false},
        {"TZ=/usr/share/zoneinfo/../../../home/u/zone", false},
        {"TZ=..", false},
        {"TZ=Europe/Ber lin", false},
        {"TZ=", false},
        {"TZ=:", false},
        // Paths compare by whole elements: the folder itself, and folders
        // whose names only begin like it, are outside.
        {"TZ=/usr/share/zoneinfo", false},
        {"TZ=/usr/share/zoneinfo/", false},
        {"TZ=/usr/share/zoneinfo/.", false},
        {"TZ=:/usr/share/zoneinfo", false},
        {"TZ=/usr/share/zoneinfoX/UTC", false},
        {"TZ=:/usr/share/zoneinfoX/UTC", false},
        {"TZ=/usr/share/zoneinfo-evil/UTC", false},
        {"TZ=:/usr/share/zoneinfo-evil/Asia/Tokyo", false},
        {"TZ=/usr/share/zone/UTC", false},
        {"TZ=/usr/sharezoneinfo/UTC", false},
        {"TZ=/usr/share/zoneinfo/./UTC", true},
        {"TZ=/usr//share/zoneinfo//Asia/Tokyo", true},
        {"TZ=:/usr/share/zoneinfo/Asia/Tokyo", true},
        {"TZ=/", false},
        {"TZ=:/", false},
        {"TZ=usr/share/zoneinfo/../../../etc/shadow", false},
        // A value of up to 255 characters, the ':' aside.
        {"TZ=" + std::string(255, 'A'), true},
        {"TZ=:" + std::string(255, 'A'), true},
        {"TZ=" + std::string(256, 'A'), false},
        {"TZ=Europe/Berlin\x7f", false},  // DEL, no printable character
    };
    for (const Case& c : cases) {
        // A rejected value is dropped with its name, not emptied or repaired, so the expected list
        // holds either the entry unchanged or nothing.
        const Environment kept = c.kept ? Environment{c.entry} : Environment{};
        EXPECT_THAT(StartEnvironment({c.entry}, true, kRoot), ElementsAreArray(KeptFor(kept)))
            << c.entry;
    }
}

// With no password entry there is nothing to set HOME, USER and LOGNAME from, but the caller's
// HOME must still go. PATH does not depend on the user and is set all the same.
TEST(PrivilegedStart, WithoutAPasswordEntrySetsNoHome) {
    EXPECT_THAT(
        StartEnvironment({"HOME=/home/u", "DISPLAY=:0"}, true, std::nullopt),
        ElementsAreArray(Environment{"DISPLAY=:0", std::string("PATH=") + kPrivilegedPath}));
}

TEST(PrivilegedStart, AnOrdinaryStartKeepsItsEnvironmentAsItIs) {
    // The list gathers entries a privileged start would drop or replace: a plugin path, a loader
    // variable, a second DISPLAY, a name without '='.
    const Environment environment = {"QT_PLUGIN_PATH=/home/u/p",
                                     "LD_PRELOAD=/home/u/x.so",
                                     "HOME=/home/u",
                                     "DISPLAY=:1",
                                     "DISPLAY=:2",
                                     "QT_QPA_PLATFORM=xcb:x=y",
                                     "NOEQUALS",
                                     "PATH=/home/u/bin"};
    // kRoot is passed although the start is ordinary, to show that it has no influence then: no
    // HOME or PATH of root may appear, and order and duplicates stay.
    EXPECT_THAT(StartEnvironment(environment, false, kRoot), ElementsAreArray(environment));
}

TEST(PrivilegedStart, GivesQtOnlyTheProgramNameWhenPrivileged) {
    struct Case {
        int argc;
        bool privileged;
        int forQt;
    };
    // A privileged start caps the count at one but does not raise it: 3 becomes 1, and 0 stays 0,
    // since there is no program name to pass on. Ordinary starts get their count back unchanged.
    const Case cases[] = {
        {3, true, 1}, {1, true, 1}, {0, true, 0}, {3, false, 3}, {1, false, 1}, {0, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QtArgumentCount(c.argc, c.privileged), c.forQt)
            << "argc " << c.argc << (c.privileged ? ", privileged" : "");
    }
}

// What GuardStart left in a child's environment, and what it returned.
struct Guarded {
    // Negative also means "not read yet": GuardInChild stores the first field of the report here
    // and the later ones in environment.
    int qtArgc = -1;
    Environment environment;
};

// Runs GuardStart(3) in a child whose environment is set to environment,
// with the real user id realUid when given (the effective one stays the
// test's). The test's own environment and ids stay as they are.
std::optional<Guarded> GuardInChild(const Environment& environment,
                                    std::optional<uid_t> realUid = std::nullopt) {
    // Carries the report from the child, which writes to channel[1], to the parent, which reads
    // channel[0].
    int channel[2];
    if (::pipe(channel) != 0) {
        return std::nullopt;
    }
    // GuardStart works on the process's own environment, so it needs a process of its own. A
    // failed fork gives -1, skips the child's branch and is caught at the status check below.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::clearenv();
        // putenv keeps the pointer instead of copying the text, so the strings must live as long
        // as the environment is used. They do: the child leaves through _exit before environment
        // goes out of scope.
        for (const std::string& entry : environment) {
            ::putenv(const_cast<char*>(entry.c_str()));
        }
        // Comes last before the guard, so that the guard already sees the new ids. The effective
        // id is passed for the effective and the saved id, so just the real one changes; exit code
        // 2 makes the caller get nullopt.
        if (realUid && ::setresuid(*realUid, ::geteuid(), ::geteuid()) != 0) {
            ::_exit(2);
        }
        // 3 plays the part of argc: an ordinary start should report 3 again, a privileged one 1.
        const std::optional<int> qtArgc = GuardStart(3);
        std::string report = std::to_string(qtArgc.value_or(-1));
        // NUL ends each field because it cannot occur inside an environment entry, whereas a line
        // break can. A report looks like "1", NUL, "DISPLAY=:7", NUL.
        report.push_back('\0');
        // Read after GuardStart has returned, so this is the environment it left; a null pointer
        // ends the array.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            report.append(*entry);
            report.push_back('\0');
        }
        // A short write counts as failure, so a cut report is never parsed. _exit then ends the
        // child without running exit handlers or flushing stdio buffers copied from the test
        // process.
        const bool sent = ::write(channel[1], report.data(), report.size()) ==
                          static_cast<ssize_t>(report.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[4096];
    // read returns 0 only when no write end is open any more, which is why the parent closes its
    // own first. Draining the pipe before waitpid matters too: a child blocked on a full pipe
    // would never exit.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    // The order of the conditions matters: child is tested first because waitpid(-1) would wait
    // for some other child, and status has a meaning only after waitpid returned this child.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    Guarded guarded;
    std::size_t start = 0;
    // Takes one NUL-ended field per round. For "1", NUL, "DISPLAY=:7", NUL the fields run from 0
    // to 1 and from 2 to 12; the search from 13 finds nothing and ends the loop.
    for (std::size_t end; (end = report.find('\0', start)) != std::string::npos; start = end + 1) {
        std::string field = report.substr(start, end - start);
        if (guarded.qtArgc < 0) {
            guarded.qtArgc = std::stoi(field);
        } else {
            guarded.environment.push_back(std::move(field));
        }
    }
    return guarded;
}

// Covers both outcomes with one environment; the effective user of the test process decides which
// half runs.
TEST(GuardStart, ReplacesTheEnvironmentOfARootStartAndLeavesAnOrdinaryOne) {
    const Environment environment = {"QT_PLUGIN_PATH=/tmp/kova-no-such-plugins", "DISPLAY=:7",
                                     "HOME=/home/someone", "LD_LIBRARY_PATH=/tmp/kova-no-lib",
                                     "QT_QPA_PLATFORM=offscreen"};
    // Without a second argument the real id stays as it is, so a root run is a plain root start.
    const std::optional<Guarded> guarded = GuardInChild(environment);
    ASSERT_TRUE(guarded.has_value());
    if (::geteuid() != 0) {
        // This process is no privileged start: nothing changes.
        EXPECT_EQ(guarded->qtArgc, 3);
        // Compared without regard to order: what counts is which entries remain, not their places
        // in environ.
        EXPECT_THAT(guarded->environment, UnorderedElementsAreArray(environment));
        return;
    }
    // Root's home is read from the system because it need not be /root. The record lies in storage
    // that a later getpwuid may overwrite, so it is used before any other lookup.
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(guarded->qtArgc, 1);
    // Of the five entries given, DISPLAY and QT_QPA_PLATFORM stay, HOME gets root's value, and the
    // plugin and library paths are gone.
    EXPECT_THAT(
        guarded->environment,
        UnorderedElementsAreArray(
            {std::string("DISPLAY=:7"), std::string("QT_QPA_PLATFORM=offscreen"),
             std::string("HOME=") + root->pw_dir, std::string("USER=") + root->pw_name,
             std::string("LOGNAME=") + root->pw_name, std::string("PATH=") + kPrivilegedPath}));
}

// A set-user-ID root start: the real id is the caller's, the effective one
// root's. The window runs as root, so the home and names it is given are
// root's, not the caller's.
TEST(GuardStart, GivesASetUserIdRootStartRootsHome) {
    // Only a process with root's effective id can produce this mix of ids, so the test is skipped
    // elsewhere instead of failing.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a real id other than the effective root one needs the test to run as "
                        "root (CI does)";
    }
    // Any id other than 0 would do; the expected values come from root's entry and not from this
    // one.
    constexpr uid_t kCaller = 65534;
    const std::optional<Guarded> guarded =
        GuardInChild({"HOME=/home/someone", "USER=someone", "DISPLAY=:7"}, kCaller);
    ASSERT_TRUE(guarded.has_value());
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(guarded->qtArgc, 1);
    // HOME and USER held "someone" before, so a guard that looked up the real id or left them
    // alone would fail here.
    EXPECT_THAT(guarded->environment,
                UnorderedElementsAreArray(
                    {std::string("DISPLAY=:7"), std::string("HOME=") + root->pw_dir,
                     std::string("USER=") + root->pw_name, std::string("LOGNAME=") + root->pw_name,
                     std::string("PATH=") + kPrivilegedPath}));
}

}  // namespace
}  // namespace kova::app
