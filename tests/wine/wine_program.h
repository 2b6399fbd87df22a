// Windows programs run by Wine's loader for the tests, in a Wine prefix of
// their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"

namespace kova::wine {

// The path of Wine's loader, of wineserver and of the Windows test program.
std::string WineLoader();
std::string WineServer();
std::string WineTargetProgram();

// A Wine prefix in a temporary directory. Wine's processes get an
// environment without a display, Mono or Gecko installers, menu entries or
// debug output, and with a home inside the directory, so nothing of Wine
// reaches the user's home. Making one makes this process the subreaper of
// its descendants: Wine's server and services, which detach from their
// parents, stay below it, and End() can tell that none is left.
class WinePrefix {
  public:
    WinePrefix();
    // End().
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    const std::filesystem::path& path() const { return prefix_; }
    // What Wine names C:\, there once a program has started.
    std::filesystem::path DriveC() const { return prefix_ / "drive_c"; }
    // "NAME=value" texts.
    const std::vector<std::string>& Environment() const { return environment_; }

    // Ends the prefix's server and every process of it (wineserver -k) and
    // reaps them. Whether no descendant is left once a bounded wait is over.
    bool End();

  private:
    test::TempDir dir_{"kova-wine-"};
    std::filesystem::path prefix_;
    std::vector<std::string> environment_;
    bool ended_ = false;
};

// A Windows program started by Wine's loader in a prefix, with pipes on its
// standard input and output.
class WineProgram {
  public:
    // program: as the loader takes it, a Unix path or a DOS one ("C:\x.exe").
    WineProgram(const WinePrefix& prefix, const std::string& program);
    // End().
    ~WineProgram();
    WineProgram(const WineProgram&) = delete;
    WineProgram& operator=(const WineProgram&) = delete;

    // The Linux process started here, which Wine's loader turns into the
    // program; 0 when the start failed, error() saying why.
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // Its next output line without its end (CR LF or LF); none when it
    // ended or none came within patience.
    std::optional<std::string> ReadLine(std::chrono::seconds patience);
    // Whether the whole line and a '\n' were written to its input.
    bool WriteLine(std::string_view line);

    // Ends its input and waits a bounded time for it to exit; its wait
    // status, or none when it had to be killed or was not running.
    std::optional<int> End();

  private:
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string error_;
    std::string pending_;  // output read past the last line given
};

}  // namespace kova::wine
