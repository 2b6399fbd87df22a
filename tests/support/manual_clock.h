// A clock that stands still until the test moves it.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace kova::testing {

class ManualClock final : public Clock {
  public:
    Time Now() const override { return now_; }
    void Advance(std::chrono::steady_clock::duration by) { now_ += by; }

  private:
    Time now_{std::chrono::hours(1)};
};

}  // namespace kova::testing
