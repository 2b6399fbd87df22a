// kova-leaderless-target started for a test (see leaderless_target.cpp): a
// process whose main thread has ended while two others run, holding the
// demo target's pages, and the questions the test asks it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace kova::test {

// The folder for its socket, made before the process starts.
struct LeaderlessFolder {
    TempDir folder{"kova-leaderless-"};
};

class LeaderlessProcess : private LeaderlessFolder, public ChildProcess {
  public:
    enum class MainThread { Ends, Stays };

    // Ready once its main thread has ended (with Stays: once it runs).
    // wantedPid: the id it is to have; 0: any.
    explicit LeaderlessProcess(MainThread main = MainThread::Ends, pid_t wantedPid = 0);

    // The thread started first, which ends when asked to.
    pid_t firstThread() const { return firstThread_; }
    // Its read-write page as the process itself sees it; empty when it
    // does not answer.
    std::vector<std::uint8_t> ReadWritePage() const;
    // Ends the first thread; whether the answer came, which it does once
    // that thread has gone from /proc (its id is free a moment later).
    bool EndFirstThread();

  private:
    std::string Ask(const std::string& request) const;

    std::string socket_;
    pid_t firstThread_ = 0;
};

}  // namespace kova::test
