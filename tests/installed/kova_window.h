// An installed KOVA program on a virtual display, driven as its user drives
// it: by its keys, into the window that has the focus. With no window
// manager, no one gives the main window the focus back when a prompt
// closes, so each key gives it first.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/installed/display_driver.h"
#include "tests/installed/program.h"

namespace kova::test {

class KovaWindow {
  public:
    // Starts the program (its output to launch.output, which must be set)
    // and waits for its window titled KOVA.
    KovaWindow(const DisplayDriver& display, const Launch& launch);

    // Why there is no window, with what the program wrote; empty when there
    // is one.
    const std::string& error() const { return error_; }
    pid_t pid() const { return program_.pid(); }

    std::string Caption() const;
    // Whether the caption becomes that within a while.
    bool WaitForCaption(const std::string& caption) const;
    void Press(const std::string& keys) const;
    // A visible prompt titled as asked (a regular expression) that has not
    // been answered here yet; empty when none comes within a while.
    std::string WaitForPrompt(const std::string& title) const;
    // Types the text into such a prompt (none: takes what it offers) and
    // confirms it; whether there was one and it closed. A key meant for the
    // main window while a prompt is still open would be lost, so this waits
    // for the prompt to go.
    bool Answer(const std::string& title, const std::string& text);
    // Escape into a prompt WaitForPrompt found; whether it closed.
    bool Dismiss(const std::string& title, const std::string& prompt);
    // Ctrl+Q: its wait status once it has ended; none when it still ran a
    // while later (it is then ended).
    std::optional<int> Quit();
    // What it wrote.
    std::string Output() const;

  private:
    bool WaitUntilClosed(const std::string& title, const std::string& prompt) const;

    const DisplayDriver& display_;
    std::string outputPath_;
    Program program_;
    std::string window_;
    std::vector<std::string> answered_;
    std::string error_;
};

}  // namespace kova::test
