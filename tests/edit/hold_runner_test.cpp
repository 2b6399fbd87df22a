// The holds' own thread: rounds while anything is held, none after a
// release returns, the window told of what a round released, and an end
// that waits for nothing.
#include "edit/hold_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/simulated_process_api.h"

namespace kova::edit {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr ProcessId kPid = 1234;
constexpr Address kData = 0x10000;

// Long enough for many rounds on a busy machine; each wait ends as soon as
// what it waits for has happened.
constexpr auto kPatience = 5s;

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class HoldRunnerTest : public testing::Test {
  protected:
    HoldRunnerTest() {
        process_.AddRegion(kData, 0x1000, target::PAGE_READWRITE, target::MEM_COMMIT, 0);
    }
    HoldRule Rule(const char* text) { return ParseHoldRule(text, NumberFormat{}).value(); }
    std::uint8_t Byte(Address address) { return process_.Peek(address, 1)[0]; }

    target::SimulatedProcessApi api_;
    target::SimulatedProcess& process_ = api_.AddProcess(kPid, "game");
    std::atomic<int> released_{0};
    HoldRunner runner_{api_, target::ViewSpace(api_, ViewWidth::Bits64), [this] { ++released_; },
                       10ms};
};

TEST_F(HoldRunnerTest, RoundsRunOnTheirOwnWhileAnythingIsHeld) {
    ASSERT_TRUE(runner_.Add(kPid, kData, Rule("7"), "7"));
    EXPECT_EQ(Byte(kData), 7) << "the first write on the caller's thread";
    for (int round = 0; round < 3; ++round) {
        process_.Poke(kData, ByteVector{0});
        ASSERT_TRUE(WaitFor([&] { return Byte(kData) == 7; })) << "written again without a call";
    }
    EXPECT_EQ(runner_.Target(), kPid);
    ASSERT_EQ(runner_.Holds().size(), 1u);
}

TEST_F(HoldRunnerTest, NoRoundWritesAHoldOnceItsReleaseReturned) {
    ASSERT_TRUE(runner_.Add(kPid, kData, Rule("7"), "7"));
    ASSERT_TRUE(runner_.Add(kPid, kData + 8, Rule("8"), "8"));
    runner_.Release(runner_.Holds()[0].id);
    process_.Poke(kData, ByteVector{0});
    for (int round = 0; round < 2; ++round) {  // rounds go on for the other hold
        process_.Poke(kData + 8, ByteVector{0});
        ASSERT_TRUE(WaitFor([&] { return Byte(kData + 8) == 8; }));
    }
    EXPECT_EQ(Byte(kData), 0);
    runner_.ReleaseAll();
    EXPECT_TRUE(runner_.Empty());
    process_.Poke(kData + 8, ByteVector{0});
    std::this_thread::sleep_for(50ms);  // five rounds' time: none may write
    EXPECT_EQ(Byte(kData + 8), 0);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(HoldRunnerTest, ARoundThatReleasesTellsTheOwner) {
    ASSERT_TRUE(runner_.Add(kPid, kData, Rule("7"), "7"));
    process_.Protect(kData, target::PAGE_READONLY);
    ASSERT_TRUE(WaitFor([&] { return released_ > 0; }));
    EXPECT_TRUE(runner_.Empty());
    EXPECT_EQ(released_, 1);
}

TEST_F(HoldRunnerTest, ItEndsAtOnceWithHoldsOrWithout) {
    for (const bool holding : {false, true}) {
        SCOPED_TRACE(holding);
        {
            // A round an hour: an end that waited for the next one would
            // hang the test.
            HoldRunner slow(api_, target::ViewSpace(api_, ViewWidth::Bits64), nullptr, 1h);
            if (holding) {
                ASSERT_TRUE(slow.Add(kPid, kData, Rule("7"), "7"));
            }
        }
        EXPECT_EQ(api_.OpenHandleCount(), 0u) << "the holds released at the end";
    }
}

}  // namespace
}  // namespace kova::edit
