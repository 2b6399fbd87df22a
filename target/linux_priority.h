// The priority of KOVA's own process on Linux, where scheduling is per
// thread.
#pragma once

#include <cstdint>

namespace kova::target {

// Gives every thread of the own process the policy and nice value of a
// priority class (NORMAL_PRIORITY_CLASS, IDLE_..., HIGH_..., REALTIME_...).
// False for any other class, and when the kernel refuses any thread.
bool SetOwnPriorityClass(std::uint32_t priorityClass);

}  // namespace kova::target
