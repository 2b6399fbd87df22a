#include "core/clock.h"

#include <algorithm>

namespace kova {

namespace {

class SystemSteadyClock final : public Clock {
  public:
    Time Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SteadyClock() {
    static const SystemSteadyClock clock;
    return clock;
}

std::chrono::milliseconds RateLimit::Wait() const {
    if (!lastShown_) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up, so a timer started with the wait fires once the interval
    // is over, never just before.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(interval_ - (clock_.Now() - *lastShown_));
    return std::max(std::chrono::milliseconds(0), remaining);
}

}  // namespace kova
