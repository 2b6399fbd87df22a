// The guard of a start with raised rights. Run as root (sudo, su) or with
// rights the file gives (setuid, setgid, file capabilities), the programs
// must not let whoever started them choose code or configuration paths for
// Qt: a plugin folder in QT_PLUGIN_PATH or -platformpluginpath would be
// loaded with those rights. Such a start keeps only the environment a window
// needs to reach the user's display and speak the user's language, and gives
// Qt no argument but the program's name. Any other start is left as it is.
//
// Plain C++ over the C library; the decisions are pure functions, and
// GuardStart applies them to this process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kova::app {

// Whether a start runs with raised rights: effective user root, or a
// secure-execution start (getauxval(AT_SECURE), set by the kernel when the
// file's setuid, setgid or capabilities gave rights the caller lacks).
bool IsPrivilegedStart(uid_t effectiveUid, unsigned long secureExecution);

// The effective user as the password database names it.
struct EffectiveUser {
    std::string name;
    std::string home;
};

// The PATH of a privileged start: the system's folders alone.
inline constexpr const char* kPrivilegedPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The environment a start hands on to Qt, as "NAME=value" entries.
// Unprivileged: environment, unchanged. Privileged: the entries the list in
// privileged_start.cpp keeps, each name once (its first entry, the one
// getenv sees), then HOME, USER and LOGNAME from user (left out when the
// password database has no entry) and PATH, kPrivilegedPath.
std::vector<std::string> StartEnvironment(const std::vector<std::string>& environment,
                                          bool privileged,
                                          const std::optional<EffectiveUser>& user);

// How many of the program's arguments Qt gets: all of them, or, privileged,
// only the first, the program's name.
int QtArgumentCount(int argc, bool privileged);

// Applies the above to this process, first thing in main, before Qt exists:
// when the start is privileged, replaces the environment by
// StartEnvironment's. Returns the count of arguments to hand Qt, or none
// when the environment could not be replaced (the start must then stop).
std::optional<int> GuardStart(int argc);

}  // namespace kova::app
