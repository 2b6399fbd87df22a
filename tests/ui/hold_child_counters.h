// What kova-hold-child records on the page of counters it prints the
// address of: HoldCounters as it keeps them, HoldCounts as a test reads
// them from its memory.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova::testing {

#define KOVA_HOLD_COUNTERS(Field)                                                    \
    Field steps;         /* changes the program made */                              \
    Field writes;        /* writes seen from elsewhere */                            \
    Field waits;         /* writes seen after a change of the program's */           \
    Field longestWaitNs; /* the longest from such a change to the next write seen */ \
    Field lateWaits;     /* those over 200 ms */                                     \
    Field lowestWritten; /* the lowest and highest value written from elsewhere */   \
    Field highestWritten;                                                            \
    Field lowest; /* the lowest and highest value the program found or stored */     \
    Field highest;                                                                   \
    Field protectedPage; /* 1 once the value's page is read-only */                  \
    Field commands;      /* commands taken since the start: never reset */           \
    Field polls;         /* looks at the value since the start: never reset */

struct HoldCounters {
    KOVA_HOLD_COUNTERS(std::atomic<std::int64_t>)
};

struct HoldCounts {
    KOVA_HOLD_COUNTERS(std::int64_t)
};

#undef KOVA_HOLD_COUNTERS

static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(sizeof(HoldCounters) == sizeof(HoldCounts));

}  // namespace kova::testing
