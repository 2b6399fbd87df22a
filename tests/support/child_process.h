// Programs started for a test or a bench, with a pipe on their standard
// input, and the demo target among them. Each ends with its owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::test {

// How far the kernel randomises the layout of the processes started from
// here: 0 not at all, 1 all but the heap, 2 the heap too.
int AddressRandomization();

// A program started for a test. It is ready once it has printed its first
// line, which begins with its pid.
class ChildProcess {
  public:
    // What is kept of its standard output: the first line alone (what it
    // prints later goes nowhere), or every line, read one at a time.
    enum class Output { FirstLine, Lines };

    // program: a path, or one relative to directory; args follow argv[0],
    // which is program. directory: where it starts; empty: here.
    // wantedPid: the id it is to have (clone3 with set_tid); 0: any.
    ChildProcess(std::string program, std::vector<std::string> args, std::string directory = {},
                 pid_t wantedPid = 0, Output output = Output::FirstLine);
    // End().
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // 0 when the start failed or once the program has been reaped; error()
    // says why it did not start.
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    const std::string& line() const { return line_; }  // the first line, without '\n'

    // Writes text to its standard input; false when that failed.
    bool Send(std::string_view text);
    // With Output::Lines, the next line it printed after those read before,
    // without '\n', waited for at most a generous bound; none when its
    // output ended or no line came in that time.
    std::optional<std::string> ReadLine();
    // Ends its standard input.
    void CloseStdin();
    // Waits for it to exit, at most a generous bound so that one that never
    // ends fails the test instead of hanging it. The wait status, or none
    // when it did not exit (it is then killed) or was not running.
    std::optional<int> WaitForExit();
    // SIGTERM, then the wait above.
    std::optional<int> Stop();
    // SIGKILL and reap: its id is free for reuse afterwards.
    void Kill();
    // End of input, then SIGTERM, then SIGKILL, each waited for a bounded
    // time.
    void End();

  protected:
    // Takes back a start whose first line does not do: ends the program.
    void Refuse(std::string why);

  private:
    pid_t pid_ = 0;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;   // kept with Output::Lines
    std::string unread_;  // what came after the lines read
    std::string error_;
    std::string line_;
};

// The path of the demo target.
std::string DemoTargetProgram();

// The demo target, started with --exit-on-stdin-eof: it ends by itself
// when its input does. Ready, its pages in place, once it has printed its
// pid, the whole of its first line. Ends with Stop(), SIGTERM first.
class DemoProcess : public ChildProcess {
  public:
    DemoProcess();
    ~DemoProcess();
};

// A child forked from the test without an exec, to be a target whose
// memory the test lays out: it runs setUp, which gives an address for the
// test (0: the set-up failed), reports it, and idles until this object
// ends, which ends its input.
class ForkedChild {
  public:
    explicit ForkedChild(const std::function<std::uintptr_t()>& setUp);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // 0 when the child could not be started or set up.
    pid_t pid() const { return pid_; }
    std::uintptr_t address() const { return address_; }

  private:
    pid_t pid_ = 0;
    int input_ = -1;
    std::uintptr_t address_ = 0;
};

// For a ForkedChild's set-up: three fresh pages, their bytes byteOf(offset)
// from the first on, the middle one then made inaccessible; their address,
// 0 when they cannot be made so.
std::uintptr_t MapAroundANoAccessPage(std::uint8_t (*byteOf)(std::size_t offset));

// The pid of a child that has exited and been reaped.
pid_t ReapedChildPid();

// A child that has exited and is not reaped until this object ends: a
// zombie, with its /proc entry but no memory. pid() is 0 when it could not
// be made so.
class UnreapedChild {
  public:
    UnreapedChild();
    ~UnreapedChild();
    UnreapedChild(const UnreapedChild&) = delete;
    UnreapedChild& operator=(const UnreapedChild&) = delete;

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
};

}  // namespace kova::test
