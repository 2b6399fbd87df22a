// The installed access service started for a test the ways it runs on a
// user's machine, and ended with the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/installed/program.h"

namespace kova::test {

enum class ServiceStart {
    kSystemd,  // systemd starts it from the package's units
    kRoot,     // root runs it by hand, as the README says for a machine without systemd
    // As its unit has systemd run it, rebuilt by hand where systemd does not
    // run: the socket made by root and passed on, a user of its own holding
    // the three capabilities as ambient ones and nothing else, no_new_privs,
    // /proc mounted with hidepid=invisible.
    kUnit,
};

const char* Describe(ServiceStart how);
// Under systemd, systemd's start alone; elsewhere the other two.
std::vector<ServiceStart> ServiceStartsHere();

class InstalledService {
  public:
    // Ready once its socket listens; its log (refusals only) goes to log.
    InstalledService(ServiceStart how, gid_t group, const std::filesystem::path& log);
    // Stops whatever still runs and removes what the test made.
    ~InstalledService();
    InstalledService(const InstalledService&) = delete;
    InstalledService& operator=(const InstalledService&) = delete;

    // Why it is not listening; empty when it is.
    const std::string& error() const { return error_; }
    // The service's process now: the one started here, or the one systemd
    // runs; 0 when there is none.
    pid_t ServingPid() const;
    // Stops it as whoever started it does: what was wrong with the stop
    // (it did not end, its exit code, the socket left), empty when nothing.
    std::string Stop();
    // The end of its log.
    std::string LogTail() const;

  private:
    ServiceStart how_;
    std::filesystem::path log_;
    std::unique_ptr<Program> program_;
    bool unitsStarted_ = false;
    bool madeFolder_ = false;
    std::string error_;
};

}  // namespace kova::test
