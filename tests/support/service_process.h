// The access service started for a test: the real kova-accessd on a socket
// of the test's, serving the group the test names, ended with the test;
// and its clients.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

class ServiceProcess {
  public:
    // Ready once the socket listens; error() says why it is not.
    ServiceProcess(const std::string& socketPath, gid_t group);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // SIGTERM, and its wait status once it has ended; none when it was not
    // running or did not end within 20 s (it is then killed).
    std::optional<int> Stop();

  private:
    pid_t pid_ = 0;
    std::string error_;
};

// kova-accessd started with args after its name, the child first running
// prepare between the fork and the exec (the test has no other thread then).
// Killed and reaped when this ends, if still running.
class StartedService {
  public:
    explicit StartedService(const std::vector<std::string>& args,
                            const std::function<void()>& prepare = {});
    ~StartedService();
    StartedService(const StartedService&) = delete;
    StartedService& operator=(const StartedService&) = delete;

    // Waits until it has ended, or, when path is given, until a socket
    // listens there (its file is there from the bind on, and a client that
    // connects before the listen is refused), 20 s at most. Its wait status
    // once it has ended; none while it runs.
    std::optional<int> WaitForExit(const std::optional<std::filesystem::path>& path = std::nullopt);

    pid_t pid() const { return pid_; }

    // SIGTERM, then the wait above.
    std::optional<int> Stop();

  private:
    pid_t pid_ = 0;
};

// A wait status as words: "exit N", "signal N", or "still running" for none.
std::string ExitText(const std::optional<int>& status);

// Whether a Unix stream socket bound at path listens, as /proc/net/unix
// lists it: from listen() on, not from the bind that makes its file.
bool IsListening(const std::string& path);

// A connection to a Unix stream socket, for sending a request by hand in
// any shape.
class RawClient {
  public:
    explicit RawClient(const std::string& socketPath);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // 0 once connected, else the connect's errno.
    int connectError() const { return connectError_; }
    bool Send(const std::string& bytes);
    // Ends the request side, as a client that has nothing more to say.
    void EndSending();
    void Close();
    // Whether anything comes back (an answer, or the end) within ms; what
    // came is left for Answer.
    bool AnswersWithin(int ms);
    // The answer line without its end, and how many descriptors came with
    // it (they are closed here); an empty line when none came.
    std::string Answer(int* descriptors = nullptr);

  private:
    int fd_ = -1;
    int connectError_ = 0;
};

// What the service at path answers a request to read this process, or
// "connect: " and why it could not be reached.
std::string AnswerAt(const std::filesystem::path& path);

}  // namespace kova::test
