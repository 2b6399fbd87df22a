// What kova-watch-child and kova-watch-child-low do and print: a program
// whose 8-byte value is written by two functions and read by a third, each
// called in a loop of its own thread, for tests that watch the value for
// the instructions that touch it; in the low build a third writer runs
// 32-bit code.
//
// Start: kova-watch-child RATE [LOOPS]
//   RATE: calls a second of each loop; 0: as fast as it can.
//   LOOPS: the loops started with it, letters of "abrc" (writer A, writer
//   B, reader, writer C: low build only); default "abr"; "-" for none.
// The loops start paused, so that a test can watch from the first write.
//
// First line: "PID VALUE A_START A_AFTER A_END B_START B_AFTER B_END
// R_START R_AFTER R_END C_START C_AFTER C_END", the pid in decimal, the
// rest hex without a prefix: the value's address, and for each function
// its first byte, the address right after its one instruction that touches
// the value (what a data breakpoint reports), and the address one past its
// last byte. The functions are written in assembly, so each touches the
// value with exactly one instruction a call: A "mov %rsi,(%rdi)" as its
// first, B "mov %rax,(%rdi)" as its second, the reader "mov (%rdi),%rax".
// Writer C is 32-bit code, entered by a far call into Linux's 32-bit code
// segment: "mov $0x2b,%eax; mov %eax,%ds; mov %esi,(%edi); lret", its
// store the third instruction (the four bytes of the value's low half);
// zeros in the PIE build, which has none.
//
// Commands on standard input, one a line, each answered with one line:
//   run       the loops run (answer: the counts)
//   stop      the loops stop, every call under way finished (the counts)
//   once a|b|c  one call of that writer from the main thread (the counts)
//   each a|b|c  one call of it on every CPU the main thread may run on, the
//             thread moving to each in turn (the counts)
//   thread a|b|c  a new thread, started by the main thread, calls that
//             writer in a loop of its own, running and stopping with the
//             others (answer: its thread id)
//   churn a|b as thread, but each call of its loop starts a thread that
//             calls the writer once, and waits for that thread to end
//             (answer: the looping thread's id)
// The counts: "A B R C", the calls so far of writer A (all threads calling
// it), of writer B, of the reader and of writer C, in decimal. A command
// it does not know, or c in the PIE build, is answered "? " and the line. Once stopped they are
// final until the next run. It exits when its input ends.
//
// kova-watch-child is a position-independent program, its value in .data
// above 4 GiB; kova-watch-child-low is not (-no-pie), so its code and its
// value lie below 4 GiB, for the 32-bit view. Both run 64-bit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kova::watch_child {

// A function of the child: [start, end), the touching instruction ending at
// after.
struct Function {
    std::uint64_t start = 0;
    std::uint64_t after = 0;
    std::uint64_t end = 0;
};

struct Layout {
    int pid = 0;
    std::uint64_t value = 0;
    Function writerA;
    Function writerB;
    Function reader;
    Function writerC;  // zeros in the PIE build
};

// The first line read back; none when it is not one.
inline std::optional<Layout> ParseLayout(const std::string& line) {
    Layout layout;
    unsigned long long v[13] = {};
    int used = 0;
    if (std::sscanf(line.c_str(),
                    "%d %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx%n",
                    &layout.pid, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                    &v[9], &v[10], &v[11], &v[12], &used) != 14 ||
        static_cast<std::size_t>(used) != line.size()) {
        return std::nullopt;
    }
    layout.value = v[0];
    layout.writerA = {v[1], v[2], v[3]};
    layout.writerB = {v[4], v[5], v[6]};
    layout.reader = {v[7], v[8], v[9]};
    layout.writerC = {v[10], v[11], v[12]};
    return layout;
}

// The answer of run, stop, once and each.
struct Counts {
    std::uint64_t writerA = 0;
    std::uint64_t writerB = 0;
    std::uint64_t reader = 0;
    std::uint64_t writerC = 0;
};

inline std::optional<Counts> ParseCounts(const std::string& line) {
    unsigned long long a = 0;
    unsigned long long b = 0;
    unsigned long long r = 0;
    unsigned long long c = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %llu %llu%n", &a, &b, &r, &c, &used) != 4 ||
        static_cast<std::size_t>(used) != line.size()) {
        return std::nullopt;
    }
    return Counts{a, b, r, c};
}

}  // namespace kova::watch_child
