/*
 * Finds windows on an X display and sends them input by running xdotool once for each request. The
 * path is looked up once, and Run puts it before the arguments and passes the stored environment,
 * which has to name the display. WaitForWindow polls Windows until a match turns up. Key and Type
 * name no window, so their input goes to whichever has the focus, and a caller has to Focus the
 * right one first.
 */
#include "tests/installed/display_driver.h"

#include <algorithm>
#include <sstream>

#include "tests/installed/program.h"

namespace kova::test {

namespace {

using std::chrono::milliseconds;

// A bound on one xdotool command, which ends at once on a live display; a
// focus it cannot get is given up after this too.
constexpr milliseconds kCommandPatience(10000);

}  // namespace

DisplayDriver::DisplayDriver(std::vector<std::string> environment)
    : xdotool_(FindProgram("xdotool")), environment_(std::move(environment)) {
    // Construction still succeeds without the program, so a caller has to check the error before
    // using the driver.
    if (xdotool_.empty()) {
        error_ = "no xdotool here";
    }
}

std::optional<int> DisplayDriver::Run(std::vector<std::string> arguments,
                                      std::string* output) const {
    arguments.insert(arguments.begin(), xdotool_);
    return RunToEnd(arguments, environment_, kCommandPatience, output);
}

std::vector<std::string> DisplayDriver::Windows(pid_t pid, const std::string& title,
                                                bool visibleOnly) const {
    // With --all a window must match both the process and the name; by default xdotool accepts
    // either one. The title is a regular expression, so "NT$" matches names that end in NT.
    std::vector<std::string> arguments{"search", "--all", "--pid", std::to_string(pid)};
    if (visibleOnly) {
        arguments.push_back("--onlyvisible");
    }
    arguments.insert(arguments.end(), {"--name", title});
    std::string output;
    std::vector<std::string> windows;
    if (!ExitedCleanly(Run(arguments, &output))) {
        return windows;  // none matched
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Window ids are printed as decimal numbers, one to a line; other output is dropped.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            windows.push_back(line);
        }
    }
    return windows;
}

// Returns an empty string when patience runs out. Passing the windows already known in skip lets a
// caller wait for a new one with the same title.
std::string DisplayDriver::WaitForWindow(pid_t pid, const std::string& title, bool visibleOnly,
                                         const std::vector<std::string>& skip,
                                         milliseconds patience) const {
    std::string found;
    WaitUntil(
        [&] {
            for (const std::string& window : Windows(pid, title, visibleOnly)) {
                if (std::find(skip.begin(), skip.end(), window) == skip.end()) {
                    found = window;
                    return true;
                }
            }
            return false;
        },
        patience);
    return found;
}

std::string DisplayDriver::Name(const std::string& window) const {
    std::string output;
    if (!ExitedCleanly(Run({"getwindowname", window}, &output))) {
        return {};
    }
    // Without a newline find gives npos, and substr then keeps the whole output.
    return output.substr(0, output.find('\n'));
}

void DisplayDriver::Focus(const std::string& window) const {
    Run({"windowfocus", "--sync", window});
}

void DisplayDriver::Key(const std::string& keys) const {
    Run({"key", keys});
}

void DisplayDriver::Type(const std::string& text) const {
    // The delay is in milliseconds between keystrokes.
    Run({"type", "--delay", "50", text});
}

}  // namespace kova::test
