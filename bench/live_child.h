// A child process forked from a bench, without an exec, to be its target:
// it sets itself up, reports ready and then idles until the bench lets it
// go, so it ends with the bench whatever happens.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kova::bench {

class LiveChild {
  public:
    // Forks a child that runs setUp. When that gives true the child reports
    // ready and lives until this object ends (its input ends then); when it
    // gives false the child exits at once and pid() stays 0.
    explicit LiveChild(const std::function<bool()>& setUp);
    ~LiveChild();
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;

    // 0 when the child could not be started or set up.
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
    int input_ = -1;
};

// For a child's set-up: size bytes of fresh rw- memory at address exactly;
// nullptr when something else is there or the mapping fails.
std::uint8_t* MapAt(std::uintptr_t address, std::size_t size);

// For a child's set-up: count pages at address, every other one made
// read-only, so that each page is a mapping of its own, as in a large
// program; false when they cannot be mapped there.
bool MapManyMappings(std::uintptr_t address, long count);

}  // namespace kova::bench
