// Starts kova-demo-target for a test and makes sure it ends with the test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kova::test {

class DemoProcess {
  public:
    // Starts the target with --exit-on-stdin-eof and waits for its pid line,
    // after which its pages are ready. pid() is 0 when that failed; error()
    // says why.
    DemoProcess();
    ~DemoProcess();
    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // Ends its standard input; the target should then exit by itself.
    void CloseStdin();
    // Waits for the target to exit, at most a generous bound so a target
    // that never ends fails the test instead of hanging it. The wait status,
    // or none when it did not exit (it is then killed).
    std::optional<int> WaitForExit();
    // SIGTERM, then the wait above.
    std::optional<int> Stop();

  private:
    pid_t pid_ = 0;
    int stdinFd_ = -1;
    std::string error_;
};

// The pid of a child that has exited and been reaped.
pid_t ReapedChildPid();

}  // namespace kova::test
