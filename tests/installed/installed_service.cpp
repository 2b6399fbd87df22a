#include "tests/installed/installed_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/installed/installed_package.h"
#include "tests/installed/service_rights.h"
#include "tests/installed/unit_start.h"
#include "tests/support/service_process.h"

namespace kova::test {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kStartPatience(20000);
constexpr milliseconds kStopPatience(20000);
constexpr milliseconds kCommandPatience(60000);

// What systemd gives a service, more or less: a plain PATH and nothing of the
// test's.
const std::vector<std::string> kServiceEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LANG=C.UTF-8"};

std::optional<int> Systemctl(std::vector<std::string> arguments, std::string* output = nullptr) {
    arguments.insert(arguments.begin(), FindProgram("systemctl"));
    return RunToEnd(arguments, kServiceEnvironment, kCommandPatience, output);
}

}  // namespace

const char* Describe(ServiceStart how) {
    switch (how) {
        case ServiceStart::kSystemd:
            return "systemd";
        case ServiceStart::kRoot:
            return "root";
        case ServiceStart::kUnit:
            return "unit";
    }
    return "?";
}

std::vector<ServiceStart> ServiceStartsHere() {
    if (fs::is_directory("/run/systemd/system")) {
        return {ServiceStart::kSystemd};
    }
    return {ServiceStart::kRoot, ServiceStart::kUnit};
}

InstalledService::InstalledService(ServiceStart how, gid_t group, const fs::path& log)
    : how_(how), log_(log) {
    switch (how) {
        case ServiceStart::kSystemd:
            // Set before the command runs, so that the destructor stops the units even after a
            // start that failed.
            unitsStarted_ = true;
            if (!ExitedCleanly(Systemctl({"start", "kova-accessd.socket"}))) {
                error_ = "systemctl start kova-accessd.socket failed";
                return;
            }
            break;
        case ServiceStart::kRoot:
            program_ = std::make_unique<Program>(Launch{.argv = {kInstalledAccessd},
                                                        .environment = kServiceEnvironment,
                                                        .output = log_.string()});
            break;
        case ServiceStart::kUnit: {
            const int socket = MakeUnitSocket(group, madeFolder_, error_);
            if (socket < 0) {
                return;
            }
            // The socket becomes descriptor 3 in the child, which has its own copy from the fork,
            // so the test's is closed right after. With no wait for the start, a failed set-up or
            // exec shows up as an early exit in the poll below, not as pid 0.
            program_ = std::make_unique<Program>(Launch{.argv = {kInstalledAccessd},
                                                        .environment = kServiceEnvironment,
                                                        .output = log_.string(),
                                                        .descriptors = {socket},
                                                        .prepare = AsTheUnitRunsIt(FreeUserId()),
                                                        .waitForStart = false});
            ::close(socket);
            break;
        }
    }
    if (program_ && program_->pid() == 0) {
        error_ = program_->error() + "; its log: " + LogTail();
        return;
    }
    // Run by root, it makes its socket and then drops all but its three
    // capabilities: serving once both are done.
    std::optional<int> ended;
    // Ends on either of two outcomes, listening or ended; true alone does not tell them apart, so
    // ended is looked at first afterwards.
    const bool listening = WaitUntil(
        [&] {
            if (program_) {
                // A patience of zero asks once without waiting. When this finds the exit it also
                // reaps the child and sets its pid to 0, so the capability check below must not be
                // reached.
                ended = program_->WaitForExit(milliseconds(0));
                if (ended) {
                    return true;
                }
            }
            return IsListening(kAccessSocket) &&
                   (how_ != ServiceStart::kRoot ||
                    StatusField(program_->pid(), "CapEff") == CapabilitySet(kServiceCapabilities));
        },
        kStartPatience);
    if (ended) {
        error_ = "the service ended before it listened, " + DescribeStatus(ended) +
                 "; its log: " + LogTail();
    } else if (!listening) {
        error_ = std::string("the service is not listening at ") + kAccessSocket + " after " +
                 std::to_string(kStartPatience.count() / 1000) + " s; its log: " + LogTail();
    }
}

InstalledService::~InstalledService() {
    if (program_ && program_->pid() != 0) {
        program_->Signal(SIGTERM);
        if (!program_->WaitForExit(kStopPatience)) {
            program_->Kill();
        }
    }
    if (unitsStarted_) {
        Systemctl({"stop", "kova-accessd.socket", "kova-accessd.service"});
    } else {
        struct stat left {};
        // lstat looks at the path itself, so a link there is not followed, and anything other than
        // a socket is left in place.
        if (::lstat(kAccessSocket, &left) == 0 && S_ISSOCK(left.st_mode)) {
            ::unlink(kAccessSocket);
        }
    }
    // rmdir takes only an empty folder, so the socket has to go first.
    if (madeFolder_) {
        ::rmdir(fs::path(kAccessSocket).parent_path().c_str());
    }
}

pid_t InstalledService::ServingPid() const {
    if (how_ == ServiceStart::kSystemd) {
        std::string output;
        // -P prints the bare value, 0 when the unit has no main process. strtol stops at the
        // newline and gives 0 for empty output as well, so a command that printed nothing reads as
        // no service.
        Systemctl({"show", "-P", "MainPID", "kova-accessd.service"}, &output);
        return static_cast<pid_t>(std::strtol(output.c_str(), nullptr, 10));
    }
    // A service that has ended is no service, though unreaped.
    if (!program_ || program_->pid() == 0 || program_->WaitForExit(milliseconds(0))) {
        return 0;
    }
    return program_->pid();
}

std::string InstalledService::Stop() {
    if (how_ == ServiceStart::kSystemd) {
        std::string wrong;
        if (!ExitedCleanly(Systemctl({"stop", "kova-accessd.socket", "kova-accessd.service"}))) {
            wrong = "systemctl stop failed; ";
        }
        unitsStarted_ = false;
        if (fs::exists(fs::symlink_status(kAccessSocket))) {
            wrong += "the socket is still there after systemctl stop (RemoveOnStop=)";
        }
        return wrong;
    }
    if (!program_ || program_->pid() == 0) {
        return "the service had ended before it was stopped";
    }
    program_->Signal(SIGTERM);
    const std::optional<int> status = program_->WaitForExit(kStopPatience);
    if (!status) {
        program_->Kill();
        return "the service still ran " + std::to_string(kStopPatience.count() / 1000) +
               " s after SIGTERM";
    }
    std::string wrong;
    // A service that simply dies of SIGTERM does not pass: it has to catch the signal and exit
    // with code 0.
    if (!ExitedCleanly(status)) {
        wrong = "it ended on SIGTERM with " + DescribeStatus(status) + "; ";
    }
    if (how_ == ServiceStart::kUnit) {
        // Made for it, as systemd makes it; it goes with the stop, as
        // RemoveOnStop= has it.
        ::unlink(kAccessSocket);
    } else if (fs::exists(fs::symlink_status(kAccessSocket))) {
        wrong += "it left its socket behind";
    }
    return wrong;
}

std::string InstalledService::LogTail() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string tail;
    // With 25 lines this starts at index 5 and keeps the last 20. The size is compared first
    // because subtracting 20 from a smaller unsigned number would wrap round.
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
        tail += "\n    " + lines[i];
    }
    return tail;
}

}  // namespace kova::test
