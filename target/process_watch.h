// Watching a few bytes of a process for the instructions that touch them,
// without stopping it: hardware breakpoints opened as perf events on every
// thread (those to come included), whose hits the kernel records in ring
// buffers while the threads run on. No ptrace, no signal.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/address_space.h"

namespace kova::target {

// What a find watches for: writes alone, or reads and writes.
enum class WatchKind { Writes, Accesses };

// The bytes of one hardware breakpoint: 1, 2, 4 or 8 of them, aligned to
// their count.
struct WatchPiece {
    Address address = 0;
    unsigned length = 0;

    bool operator==(const WatchPiece&) const = default;
};

// The fewest breakpoints that cover every byte from address on, width bytes
// (1 to 8), in address order: one where the value is aligned to a length
// that holds it, more where its alignment splits it.
std::vector<WatchPiece> CoverBytes(Address address, unsigned width);

// How the thread that hit was running: 32-bit code (a 32-bit program, or
// one under Wine) or 64-bit code. Its instructions decode differently.
enum class CodeWidth : std::uint8_t { Bits32, Bits64 };

// Hits of one instruction. A data breakpoint traps after the instruction
// has run, so what the hardware reports is the address right after it.
struct WatchHits {
    Address after = 0;
    CodeWidth width = CodeWidth::Bits64;
    std::uint64_t count = 0;

    bool operator==(const WatchHits&) const = default;
};

// What a watch caught since it was drained last: each instruction once, in
// the order of its first hit among them; the hits the buffers had no room
// for; whether the process has ended (nothing more will come).
struct WatchDrain {
    std::vector<WatchHits> hits;
    std::uint64_t lost = 0;
    bool ended = false;
};

// A running watch. Destroying it removes the breakpoints from every thread.
class ProcessWatch {
  public:
    virtual ~ProcessWatch() = default;
    // Never waits. Called from one thread at a time.
    virtual WatchDrain Drain() = 0;
};

// Why a watch could not start.
enum class WatchFailure {
    NotSupported,  // no hardware breakpoints here, or none free
    Denied,        // neither KOVA nor the access service may watch that process
    NoProcess,     // the process has gone
};

using WatchStart = std::variant<std::unique_ptr<ProcessWatch>, WatchFailure>;

}  // namespace kova::target
