// Which hits of which shares make what one scan finds, and which shares are
// settled while others run: the plain function behind the workers, on plain
// values, without a thread or a process.
#include "search/share_merge.h"

#include <ostream>

#include <gtest/gtest.h>

namespace kova::search {

// GoogleTest finds this by argument-dependent lookup when an expectation fails, so it has to stay
// in the namespace of Standing and outside the unnamed one below. The state's numeric value
// indexes the name table, so the names must keep the order of the enumerators.
void PrintTo(const Standing& standing, std::ostream* out) {
    static const char* const kStates[] = {"Complete", "Limit", "Running", "Rescan"};
    *out << kStates[static_cast<int>(standing.state)] << ", taken";
    for (const std::size_t taken : standing.taken) {
        *out << " " << taken;
    }
    *out << ", next " << standing.next << ", from " << std::hex << standing.from << std::dec
         << ", count " << standing.count;
}

namespace {

using State = Standing::State;

// Three shares of four pages each.
constexpr Share kShares[] = {{0x1000, 0x5000}, {0x5000, 0x9000}, {0x9000, 0xD000}};

// A share's own scan, started at its start.
ShareOutcome Done(std::size_t k, std::size_t hits, Address reach) {
    // The start is fixed to the share's own. An outcome that began elsewhere, as after a rescan,
    // has to be written out by hand.
    return {.done = true, .failed = false, .start = kShares[k].start, .reach = reach, .hits = hits};
}
ShareOutcome Whole(std::size_t k, std::size_t hits) {
    // Reaching exactly the share's end means neither a stop nor a skip: Whole(1, 3) starts at
    // 0x5000, reaches 0x9000 and holds 3 hits.
    return Done(k, hits, kShares[k].end);
}
ShareOutcome Running(std::size_t k) {
    return {.done = false, .failed = false, .start = kShares[k].start, .reach = 0, .hits = 0};
}
ShareOutcome Failed(std::size_t k) {
    // A failed worker still counts as done; only the failed flag sets it apart from a scan that
    // ended, as its reach and hits are zero like those of a running one.
    return {.done = true, .failed = true, .start = kShares[k].start, .reach = 0, .hits = 0};
}

// In the cases below, next is the first share not yet settled. With Running or Rescan, from is
// where that share has to be scanned from. With Limit or Complete it is where the last share taken
// was started, or the address reached if a skip ran past the last share.
Standing Expect(State state, std::vector<std::size_t> taken, std::size_t next, Address from) {
    // The count is summed here so that a case can't contradict its own list: {4, 6, 0} gives 10.
    // It must be done before the return, which moves the list away.
    std::size_t count = 0;
    for (const std::size_t t : taken) {
        count += t;
    }
    return {.state = state, .taken = std::move(taken), .next = next, .from = from, .count = count};
}

TEST(SettleShares, TakesTheHitsOneScanFinds) {
    // Each case sets its own limit, since the limit decides how many hits of a share are taken.
    // With 10 and shares holding 4 and 8, the second gives only 6 and the third none.
    const struct {
        const char* what;
        std::vector<ShareOutcome> outcomes;
        std::size_t limit;
        Standing expected;
    } cases[] = {
        {"every share whole, below the limit",
         {Whole(0, 2), Whole(1, 3), Whole(2, 4)},
         10,
         Expect(State::Complete, {2, 3, 4}, 3, 0x9000)},
        {"nothing found",
         {Whole(0, 0), Whole(1, 0), Whole(2, 0)},
         10,
         Expect(State::Complete, {0, 0, 0}, 3, 0x9000)},
        {"the limit reached in the second share: only what the first lacks",
         {Whole(0, 4), Whole(1, 8), Whole(2, 1)},
         10,
         Expect(State::Limit, {4, 6, 0}, 2, 0x5000)},
        {"the limit falls on the last hit of a share",
         {Whole(0, 4), Whole(1, 6), Whole(2, 1)},
         10,
         Expect(State::Limit, {4, 6, 0}, 2, 0x5000)},
        {"the first share stopped at the limit; the others need not be done",
         {Done(0, 10, 0x2345), Running(1), Failed(2)},
         10,
         Expect(State::Limit, {10, 0, 0}, 1, 0x1000)},
        {"the first hit only, in the last share",
         {Whole(0, 0), Whole(1, 0), Done(2, 1, 0x9100)},
         1,
         Expect(State::Limit, {0, 0, 1}, 3, 0x9000)},
        {"a share stopped once it held what the ones before lack",
         {Whole(0, 7), Done(1, 3, 0x7000), Running(2)},
         10,
         Expect(State::Limit, {7, 3, 0}, 2, 0x5000)},
        {"a skip ending on the next share's start changes nothing",
         {Done(0, 1, 0x5000), Whole(1, 1), Whole(2, 1)},
         10,
         Expect(State::Complete, {1, 1, 1}, 3, 0x9000)},
        {"a skip past a whole share: that share counts for nothing",
         {Done(0, 1, 0x9000), Whole(1, 5), Whole(2, 1)},
         10,
         Expect(State::Complete, {1, 0, 1}, 3, 0x9000)},
        {"a skip past the last share's end",
         {Done(0, 2, 0xF000), Whole(1, 5), Whole(2, 1)},
         10,
         Expect(State::Complete, {2, 0, 0}, 3, 0xF000)},
        {"a one-share scan", {Whole(0, 3)}, 10, Expect(State::Complete, {3}, 1, 0x1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The span is cut to the number of outcomes so that the one-share case passes a single
        // share. A case may not list more outcomes than kShares has entries.
        const std::span<const Share> shares(kShares, c.outcomes.size());
        EXPECT_EQ(Settle(shares, c.outcomes, c.limit), c.expected);
    }
}

// A share's hits are usable only if it was started where one scan arrives. A reach of 0x6000 lies
// inside the second share, which was started at 0x5000, so its 5 hits are not taken, and the third
// share has to wait because its start depends on the second.
TEST(SettleShares, AskForAShareAgainWhereOneScanWouldHaveScannedItOtherwise) {
    const struct {
        const char* what;
        std::vector<ShareOutcome> outcomes;
        Standing expected;
    } cases[] = {
        {"a skip carried one scan past the second share's start",
         {Done(0, 2, 0x6000), Whole(1, 5), Whole(2, 1)},
         Expect(State::Rescan, {2, 0, 0}, 1, 0x6000)},
        {"the same while that share's worker still runs: it can stop",
         {Done(0, 2, 0x6000), Running(1), Running(2)},
         Expect(State::Rescan, {2, 0, 0}, 1, 0x6000)},
        {"a skip over the second share into the third",
         {Done(0, 2, 0xA000), Whole(1, 5), Whole(2, 1)},
         Expect(State::Rescan, {2, 0, 0}, 2, 0xA000)},
        {"its worker failed",
         {Whole(0, 2), Failed(1), Whole(2, 1)},
         Expect(State::Rescan, {2, 0, 0}, 1, 0x5000)},
        {"it stopped before holding what one scan takes (cancelled)",
         {Whole(0, 2), Done(1, 3, 0x6000), Whole(2, 1)},
         Expect(State::Rescan, {2, 0, 0}, 1, 0x5000)},
        {"the first share's worker failed",
         {Failed(0), Whole(1, 5), Whole(2, 1)},
         Expect(State::Rescan, {0, 0, 0}, 0, 0x1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With a limit of 10 and 2 hits from the first share, 8 are lacking. The cancelled share
        // has 3 and stopped at 0x6000, short of both 8 hits and its end, so it can't be taken.
        EXPECT_EQ(Settle(kShares, c.outcomes, 10), c.expected);
    }
}

// The share scanned again from where one scan starts it is then taken, and
// one scan goes on from where that scan ended.
TEST(SettleShares, TakesAShareScannedAgainFromWhereOneScanStartsIt) {
    std::vector<ShareOutcome> outcomes = {Done(0, 2, 0x6000), Whole(1, 5), Whole(2, 1)};
    // The start now equals the first share's reach, which is what makes these 3 hits count where
    // the earlier 5 did not.
    outcomes[1] = {.done = true, .failed = false, .start = 0x6000, .reach = 0x9000, .hits = 3};
    EXPECT_EQ(Settle(kShares, outcomes, 10), Expect(State::Complete, {2, 3, 1}, 3, 0x9000));
    // Its rescan skipped on into the third share in turn.
    outcomes[1] = {.done = true, .failed = false, .start = 0x6000, .reach = 0xB000, .hits = 3};
    // 0xB000 lies inside the third share, whose outcome began at 0x9000, so its one hit is dropped
    // again.
    EXPECT_EQ(Settle(kShares, outcomes, 10), Expect(State::Rescan, {2, 3, 0}, 2, 0xB000));
    // Or stopped at the limit.
    outcomes[1] = {.done = true, .failed = false, .start = 0x6000, .reach = 0x6100, .hits = 8};
    // 2 and 8 make the limit of 10, so a reach short of the share's end is enough here. The
    // expected address is the rescan's start, 0x6000, not the share's own.
    EXPECT_EQ(Settle(kShares, outcomes, 10), Expect(State::Limit, {2, 8, 0}, 2, 0x6000));
}

// While the workers run: the shares before the first one still running are
// settled, and it is scanned from where one scan would start it.
TEST(SettleShares, SettlesTheSharesBeforeTheFirstOneRunning) {
    // A share counts as Running only if its worker began where one scan arrives; started
    // elsewhere, it gives Rescan even while it runs. Hits of later shares that are already done
    // stay untaken, because the earlier ones decide how many of them count.
    const struct {
        const char* what;
        std::vector<ShareOutcome> outcomes;
        Standing expected;
    } cases[] = {
        {"none done",
         {Running(0), Running(1), Running(2)},
         Expect(State::Running, {0, 0, 0}, 0, 0x1000)},
        {"a later one done first",
         {Running(0), Whole(1, 4), Whole(2, 4)},
         Expect(State::Running, {0, 0, 0}, 0, 0x1000)},
        {"the first done",
         {Whole(0, 4), Running(1), Whole(2, 4)},
         Expect(State::Running, {4, 0, 0}, 1, 0x5000)},
        {"a running share skipped over whole waits for nobody",
         {Done(0, 4, 0x9000), Running(1), Running(2)},
         Expect(State::Running, {4, 0, 0}, 2, 0x9000)},
        {"the first two done",
         {Whole(0, 4), Whole(1, 4), Running(2)},
         Expect(State::Running, {4, 4, 0}, 2, 0x9000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit stays out of play: even the last case takes only 4 and 4, which is 8 of 10.
        EXPECT_EQ(Settle(kShares, c.outcomes, 10), c.expected);
    }
}

}  // namespace
}  // namespace kova::search
