#include "tests/installed/kova_window.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kova::test {

namespace {

using std::chrono::milliseconds;

// Bounds on what a live program does at once; a program past one fails the
// test instead of hanging it.
constexpr milliseconds kWindowPatience(60000);
constexpr milliseconds kPromptPatience(30000);
constexpr milliseconds kCaptionPatience(30000);
constexpr milliseconds kExitPatience(20000);

}  // namespace

KovaWindow::KovaWindow(const DisplayDriver& display, const Launch& launch)
    : display_(display), outputPath_(launch.output), program_(launch) {
    if (program_.pid() == 0) {
        error_ = program_.error() + "; its output: " + Output();
        return;
    }
    // Shown, so that it can take the focus and the keys.
    window_ = display_.WaitForWindow(program_.pid(), "^KOVA", true, {}, kWindowPatience);
    if (window_.empty()) {
        error_ = "no window titled KOVA within " + std::to_string(kWindowPatience.count() / 1000) +
                 " s; its output: " + Output();
        program_.Kill();
    }
}

std::string KovaWindow::Caption() const {
    return display_.Name(window_);
}

bool KovaWindow::WaitForCaption(const std::string& caption) const {
    return WaitUntil([&] { return Caption() == caption; }, kCaptionPatience);
}

void KovaWindow::Press(const std::string& keys) const {
    display_.Focus(window_);
    display_.Key(keys);
}

std::string KovaWindow::WaitForPrompt(const std::string& title) const {
    return display_.WaitForWindow(program_.pid(), title, true, answered_, kPromptPatience);
}

bool KovaWindow::Answer(const std::string& title, const std::string& text) {
    const std::string prompt = WaitForPrompt(title);
    if (prompt.empty()) {
        return false;
    }
    // A program takes fresh ids for its windows while it runs, so an
    // answered prompt's id does not come back as the next prompt's.
    answered_.push_back(prompt);
    display_.Focus(prompt);
    if (!text.empty()) {
        display_.Type(text);
    }
    display_.Key("Return");
    return WaitUntilClosed(title, prompt);
}

bool KovaWindow::Dismiss(const std::string& title, const std::string& prompt) {
    answered_.push_back(prompt);
    display_.Focus(prompt);
    display_.Key("Escape");
    return WaitUntilClosed(title, prompt);
}

bool KovaWindow::WaitUntilClosed(const std::string& title, const std::string& prompt) const {
    return WaitUntil(
        [&] {
            const std::vector<std::string> shown = display_.Windows(program_.pid(), title, true);
            return std::find(shown.begin(), shown.end(), prompt) == shown.end();
        },
        kPromptPatience);
}

std::optional<int> KovaWindow::Quit() {
    Press("ctrl+q");
    const std::optional<int> status = program_.WaitForExit(kExitPatience);
    if (!status) {
        program_.Kill();
    }
    return status;
}

std::string KovaWindow::Output() const {
    std::ifstream in(outputPath_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kova::test
