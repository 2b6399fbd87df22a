// Programs the installed tests start whole: their environment, output and
// set-up are the test's alone, so nothing of the test's own environment
// reaches what is tested. A started program dies with the test process,
// however that ends (a test killed by its time-out leaves no display,
// window or service behind).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

// Named as its fields are (Launch{.argv = ..., .output = ...}); what is not
// named is empty.
struct Launch {
    std::vector<std::string> argv{};         // argv[0]: the program's path
    std::vector<std::string> environment{};  // the whole of it
    std::string directory{};                 // where it starts; empty: here
    std::string output{};  // the file its output and errors are added to; empty: none
    // Our descriptors it gets as 3, 4, ... in this order; it gets no others.
    std::vector<int> descriptors{};
    // Runs in the child just before the program, after the environment is
    // set: ids, namespaces, capabilities. On false the program does not
    // start; it says why on standard error, which goes to output.
    std::function<bool()> prepare{};
    // Whether the start waits until the program runs. Off for a set-up that
    // waits for what the test does later: a program that then fails to run
    // ends with exit code 127.
    bool waitForStart = true;
};

// Runs a program to its end, killing it after patience: its wait status,
// none when it did not start or end. Its output and errors, together, go to
// output when one is given.
std::optional<int> RunToEnd(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment,
                            std::chrono::milliseconds patience, std::string* output = nullptr);

class Program {
  public:
    explicit Program(const Launch& launch);
    // Kill().
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // 0 when it did not start or once it has been reaped; error() says why
    // it did not start.
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // Its wait status once it has exited, waiting at most patience; none
    // while it still runs.
    std::optional<int> WaitForExit(std::chrono::milliseconds patience);
    void Signal(int signal) const;
    // SIGKILL, and reaped.
    void Kill();

  private:
    // Output and errors go to outputPipe instead of the file when it is set.
    friend std::optional<int> RunToEnd(const std::vector<std::string>&,
                                       const std::vector<std::string>&, std::chrono::milliseconds,
                                       std::string*);
    Program(const Launch& launch, int outputPipe);

    pid_t pid_ = 0;
    std::string error_;
};

// Whether a wait status is an exit with code 0.
bool ExitedCleanly(const std::optional<int>& status);
// A wait status in words, for a failure's message.
std::string DescribeStatus(const std::optional<int>& status);

// Where a program is, by the test's PATH and then the system's folders;
// empty when nowhere.
std::string FindProgram(const std::string& name);

// Asks until the condition holds, at most patience; whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience);

}  // namespace kova::test
