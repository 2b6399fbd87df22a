// What time it is, for code that waits or throttles: the programs ask the
// system's steady clock, tests a clock they move by hand.
#pragma once

#include <chrono>
#include <optional>

namespace kova {

class Clock {
  public:
    using Time = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual Time Now() const = 0;
};

// The system's steady clock; one for the whole program.
const Clock& SteadyClock();

// Lets one update through an interval, as a display that must not slow down
// what it shows the progress of: the first at once, each later one once the
// interval since the last shown has passed.
class RateLimit {
  public:
    RateLimit(const Clock& clock, std::chrono::milliseconds interval)
        : clock_(clock), interval_(interval) {}

    // How long an update must wait before it may show: zero when it may now.
    std::chrono::milliseconds Wait() const;
    // An update was shown now.
    void Shown() { lastShown_ = clock_.Now(); }

  private:
    const Clock& clock_;
    const std::chrono::milliseconds interval_;
    std::optional<Clock::Time> lastShown_;
};

}  // namespace kova
