// A process as the system numbers it.
#pragma once

#include <cstdint>

namespace kova {

// Linux numbers processes up to pid_max, which never exceeds 2^22; the
// program keeps ids in 32 bits, as the lists and prompts show them.
using ProcessId = std::uint32_t;

// No process: nothing is chosen, and it never opens.
inline constexpr ProcessId kNoProcess = 0;

// The highest id there could be, as a bound: it lets every process through.
inline constexpr ProcessId kAnyProcess = 0xFFFFFFFF;

}  // namespace kova
