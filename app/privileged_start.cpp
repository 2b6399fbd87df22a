#include "app/privileged_start.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

namespace kova::app {

namespace {

// What a privileged start keeps, in the manner of sudo's env_reset: only
// what the window needs to reach the user's display and to speak the user's
// language, each value checked where a value could name a file.
//
//   DISPLAY, XAUTHORITY      the X server and the cookie file to log in to it
//                            (a file that is read, never run)
//   WAYLAND_DISPLAY,         the Wayland socket and the folder it is in
//   XDG_RUNTIME_DIR
//   XDG_SESSION_TYPE         compared by Qt when it chooses between xcb and
//                            wayland
//   QT_QPA_PLATFORM          only platform names ("xcb", "wayland;xcb"): the
//                            plugin then comes from Qt's own folder, and no
//                            ":option=value" reaches it (offscreen's
//                            configfile= names a file, for one)
//   LANG, LANGUAGE, LC_*     the locale; no '/' (glibc loads a locale from a
//                            path given there) and no '%', as sudo checks
//   TZ                       the time zone of the file dialog's dates; a zone
//                            name or a file under /usr/share/zoneinfo, as sudo
//                            checks
//
// Set, whatever the caller had: HOME, USER and LOGNAME of the effective user,
// so that Qt's and fontconfig's configuration is that user's own (root's for
// sudo), and PATH, the system's folders, for anything that looks a program
// up. TERM is not kept: nothing of a window reads it.
//
// Everything else goes, Qt's own variables first: QT_PLUGIN_PATH,
// QT_QPA_PLATFORM_PLUGIN_PATH, QT_QPA_PLATFORMTHEME, QT_QPA_GENERIC_PLUGINS,
// QT_STYLE_OVERRIDE, QT_IM_MODULE and QT_XCB_GL_INTEGRATION (plugins by path
// or name), QT_VULKAN_LIB and QT_LOAD_TESTABILITY (libraries), QT_LOGGING_CONF,
// QT_QPA_FONTDIR; the XDG_CONFIG_*/XDG_DATA_*/XDG_CACHE_HOME folders, where
// Qt, fontconfig and xkbcommon find their files; FONTCONFIG_*, XKB_*,
// XCURSOR_*, GTK_*, GCONV_PATH, LOCPATH, TZDIR, TMPDIR, LD_*; the desktop's
// session variables (XDG_CURRENT_DESKTOP, DBUS_SESSION_BUS_ADDRESS): the
// user's desktop theme, input method and accessibility bus are the user's,
// not the raised process's.
constexpr std::string_view kDisplayNames[] = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
};
// The system's zone folder, element by element.
constexpr std::string_view kZoneFolder[] = {"usr", "share", "zoneinfo"};

bool IsPlatformNameList(std::string_view value) {
    // One name or a ';'-separated list that Qt tries in order; each name of
    // lowercase letters, digits and '-'.
    if (value.empty()) {
        return false;
    }
    std::size_t nameLength = 0;
    for (const char c : value) {
        if (c == ';') {
            if (nameLength == 0) {
                return false;
            }
            nameLength = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            ++nameLength;
        } else {
            return false;
        }
    }
    return nameLength != 0;
}

bool IsLocaleName(std::string_view name) {
    if (name == "LANG" || name == "LANGUAGE") {
        return true;
    }
    if (!name.starts_with("LC_") || name.size() == 3) {
        return false;
    }
    return std::all_of(name.begin() + 3, name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

bool IsSafeLocaleValue(std::string_view value) {
    return value.find_first_of("/%") == std::string_view::npos;
}

// The elements of a path, without "." and the empty ones that "//" and a
// leading or trailing '/' leave.
std::vector<std::string_view> PathElements(std::string_view path) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view element = path.substr(start, end - start);
        if (!element.empty() && element != ".") {
            elements.push_back(element);
        }
        start = end + 1;
    }
    return elements;
}

// A zone name (looked up under the zone folder, as TZDIR is not kept) or a
// file inside the zone folder, with or without the leading ':'. Paths are
// compared by whole elements, so neither the folder itself nor a folder
// whose name merely begins the same (zoneinfoX, zoneinfo-evil) passes.
bool IsSafeTimeZone(std::string_view value) {
    if (value.starts_with(':')) {
        value.remove_prefix(1);
    }
    if (value.empty() || value.size() >= 256) {
        return false;
    }
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7F;
    });
    const std::vector<std::string_view> elements = PathElements(value);
    if (!printable || elements.empty() ||
        std::find(elements.begin(), elements.end(), "..") != elements.end()) {
        return false;
    }
    if (value.front() != '/') {
        return true;
    }
    return elements.size() > std::size(kZoneFolder) &&
           std::equal(std::begin(kZoneFolder), std::end(kZoneFolder), elements.begin());
}

bool Keeps(std::string_view name, std::string_view value) {
    if (std::find(std::begin(kDisplayNames), std::end(kDisplayNames), name) !=
        std::end(kDisplayNames)) {
        return true;
    }
    if (name == "QT_QPA_PLATFORM") {
        return IsPlatformNameList(value);
    }
    if (IsLocaleName(name)) {
        return IsSafeLocaleValue(value);
    }
    if (name == "TZ") {
        return IsSafeTimeZone(value);
    }
    return false;
}

}  // namespace

bool IsPrivilegedStart(uid_t effectiveUid, unsigned long secureExecution) {
    return effectiveUid == 0 || secureExecution != 0;
}

std::vector<std::string> StartEnvironment(const std::vector<std::string>& environment,
                                          bool privileged,
                                          const std::optional<EffectiveUser>& user) {
    if (!privileged) {
        return environment;
    }
    std::vector<std::string> kept;
    std::set<std::string_view, std::less<>> seen;
    for (const std::string& entry : environment) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        const std::string_view name(entry.data(), equals);
        const std::string_view value(entry.data() + equals + 1, entry.size() - equals - 1);
        // getenv and Qt see a name's first entry; a later one of the same
        // name is never looked at, so it is not to come forward either.
        if (!seen.insert(name).second) {
            continue;
        }
        if (Keeps(name, value)) {
            kept.push_back(entry);
        }
    }
    if (user) {
        kept.push_back("HOME=" + user->home);
        kept.push_back("USER=" + user->name);
        kept.push_back("LOGNAME=" + user->name);
    }
    kept.push_back(std::string("PATH=") + kPrivilegedPath);
    return kept;
}

int QtArgumentCount(int argc, bool privileged) {
    return privileged ? std::min(argc, 1) : argc;
}

namespace {

std::optional<EffectiveUser> LookUpEffectiveUser() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_name == nullptr) {
        return std::nullopt;
    }
    return EffectiveUser{found->pw_name, found->pw_dir};
}

}  // namespace

std::optional<int> GuardStart(int argc) {
    const bool privileged = IsPrivilegedStart(geteuid(), getauxval(AT_SECURE));
    if (privileged) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        const std::vector<std::string> kept =
            StartEnvironment(environment, true, LookUpEffectiveUser());
        if (clearenv() != 0) {
            return std::nullopt;
        }
        for (const std::string& entry : kept) {
            const std::size_t equals = entry.find('=');
            if (setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1) != 0) {
                return std::nullopt;
            }
        }
    }
    return QtArgumentCount(argc, privileged);
}

}  // namespace kova::app
