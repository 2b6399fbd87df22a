// The worker threads of a scan and the calling thread's watch over them,
// with jobs the test controls: what the watch tells, and that it stops the
// workers one scan would not need. A watch that failed to stop one would
// leave its job running and the test hanging; nothing here waits for time.
#include "search/share_workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "search/share_watch.h"

namespace kova::search {
namespace {

constexpr Share kShares[] = {{0x1000, 0x5000}, {0x5000, 0x9000}, {0x9000, 0xD000}};

// Runs until the watch cancels it.
Address UntilCancelled(ShareWorkers::Control& control) {
    while (!control.cancelled().load()) {
        std::this_thread::yield();
    }
    return 0;
}

TEST(ShareWorkers, GiveEachShareItsOutcomeAndTakeAThrowAsAFailure) {
    ShareWorkers workers(kShares, 10, [](std::size_t k, ShareWorkers::Control& control) {
        if (k == 1) {
            throw std::runtime_error("cannot scan");
        }
        control.SetHits(k + 3);
        return kShares[k].end + k;
    });
    workers.Join();
    EXPECT_EQ(workers.Outcomes(),
              (std::vector<ShareOutcome>{
                  {.done = true, .failed = false, .start = 0x1000, .reach = 0x5000, .hits = 3},
                  {.done = true, .failed = true, .start = 0x5000, .reach = 0, .hits = 0},
                  {.done = true, .failed = false, .start = 0x9000, .reach = 0xD002, .hits = 5}}));
}

TEST(ShareWorkers, AWorkerWantsWhatItIsToldAndEndsWhenCancelled) {
    std::atomic<bool> wantsThree{false};
    ShareWorkers workers(std::span(kShares, 1), 10, [&](std::size_t, ShareWorkers::Control& c) {
        while (c.Wants(3)) {
            std::this_thread::yield();
        }
        wantsThree = true;
        return UntilCancelled(c);
    });
    EXPECT_FALSE(workers.Outcomes().front().done);
    workers[0].Want(3);
    while (!wantsThree) {
        std::this_thread::yield();
    }
    // The destructor cancels and joins.
}

// Share 0 reaches the limit at once; the later shares run until cancelled.
TEST(WatchShares, CancelsTheSharesBehindTheLimit) {
    std::vector<Address> told;
    const Progress record = [&told](Address address) { told.push_back(address); };
    AscendingProgress progress(record, kShares[0].start);
    ShareWorkers workers(kShares, 5, [](std::size_t k, ShareWorkers::Control& control) {
        if (k == 0) {
            control.SetHits(5);
            return Address{0x2000};
        }
        return UntilCancelled(control);
    });
    WatchShares(workers, kShares, 5, progress);
    workers.Join();
    const std::vector<ShareOutcome> outcomes = workers.Outcomes();
    EXPECT_EQ(Settle(kShares, outcomes, 5).state, Standing::State::Limit);
    EXPECT_EQ(told, std::vector<Address>{0x1000}) << "nothing past the limit's chunk";
}

// Share 0's scan skipped past share 1's start: share 1's worker is stopped,
// its share to be scanned again from there.
TEST(WatchShares, StopsAShareThatOneScanWouldStartElsewhere) {
    AscendingProgress progress(nullptr, kShares[0].start);
    ShareWorkers workers(kShares, 5, [](std::size_t k, ShareWorkers::Control& control) {
        if (k == 0) {
            return Address{0x6000};
        }
        return k == 1 ? UntilCancelled(control) : kShares[k].end;
    });
    WatchShares(workers, kShares, 5, progress);
    workers.Join();
    const Standing standing = Settle(kShares, workers.Outcomes(), 5);
    EXPECT_EQ(standing.state, Standing::State::Rescan);
    EXPECT_EQ(standing.from, Address{0x6000});
}

// The running share's position is told once it is set, and only ascending;
// the share ends once the watch has told it.
TEST(WatchShares, TellsTheRunningSharesPositionInAscendingOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Address> told;
    const Progress record = [&](Address address) {
        {
            const std::lock_guard lock(mutex);
            told.push_back(address);
        }
        changed.notify_all();
    };
    const auto toldSoFar = [&](Address address) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !told.empty() && told.back() >= address; });
    };
    AscendingProgress progress(record, kShares[0].start);
    ShareWorkers workers(kShares, 5, [&](std::size_t k, ShareWorkers::Control& control) {
        if (k == 0) {
            control.SetPosition(0x3000);
            toldSoFar(0x3000);
            control.SetPosition(0x2000);  // never told: it would move back
            control.SetPosition(0x4000);
            toldSoFar(0x4000);
        }
        return kShares[k].end;
    });
    WatchShares(workers, kShares, 5, progress);
    workers.Join();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector<Address>{0x1000, 0x3000, 0x4000}));
}

}  // namespace
}  // namespace kova::search
