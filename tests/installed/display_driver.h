// A program's windows on a display found and typed into as a user would:
// through xdotool, whose keys go in by XTEST, the same way as a keyboard's.
// There is no window manager: nobody but the test gives a window the focus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

class DisplayDriver {
  public:
    // environment: how to reach the display (DISPLAY, XAUTHORITY).
    explicit DisplayDriver(std::vector<std::string> environment);

    // Why it cannot drive the display; empty when it can.
    const std::string& error() const { return error_; }

    // The program's windows whose name matches title (a regular expression,
    // as xdotool takes it), the visible ones only when asked.
    std::vector<std::string> Windows(pid_t pid, const std::string& title, bool visibleOnly) const;
    // The first such window not in skip, waiting at most patience; empty
    // when none came.
    std::string WaitForWindow(pid_t pid, const std::string& title, bool visibleOnly,
                              const std::vector<std::string>& skip,
                              std::chrono::milliseconds patience) const;
    std::string Name(const std::string& window) const;
    // Gives the window the focus and waits until the server says it has it.
    void Focus(const std::string& window) const;
    // Key presses as xdotool names them ("ctrl+q", "End", "Return").
    void Key(const std::string& keys) const;
    // Types the text into the window that has the focus.
    void Type(const std::string& text) const;

  private:
    std::optional<int> Run(std::vector<std::string> arguments, std::string* output = nullptr) const;

    std::string xdotool_;
    std::vector<std::string> environment_;
    std::string error_;
};

}  // namespace kova::test
