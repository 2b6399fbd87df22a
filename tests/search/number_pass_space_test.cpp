// The free-space check of the number passes that keep a byte of disk for
// each byte they read ("?", and a refine of what it kept), against a real
// small file system: a tmpfs of 1 MiB, mounted in a namespace of its own so
// that an ordinary user's run has one as well as root's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/free_space.h"
#include "search/number_passes.h"
#include "tests/support/files.h"
#include "tests/support/simulated_process_api.h"
#include "tests/support/small_disk.h"

namespace kova::search {
namespace {

using namespace target;

constexpr ProcessId kPid = 77;
constexpr Address kSmall = 0x100000;  // 64 KiB, readable and writable
constexpr std::uint32_t kSmallSize = 0x10000;
constexpr Address kLarge = 0x1000000;  // 2 MiB: more than the disk holds
constexpr std::uint32_t kLargeSize = 0x200000;

class NumberPassSpace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!disk_.Mounted()) {
            GTEST_SKIP() << "no small file system of its own: " << disk_.error();
        }
        api_.AddProcess(kPid, "p")
            .AddRegion(kSmall, kSmallSize, PAGE_READWRITE, MEM_COMMIT, 1)
            .AddRegion(kLarge, kLargeSize, PAGE_READWRITE, MEM_COMMIT, 2);
        free_ = FreeSpace(disk_.path());
        ASSERT_TRUE(free_.has_value());
        ASSERT_GT(*free_, kSmallSize * 4u);
        ASSERT_LT(*free_, kLargeSize);
    }

    NumberPass Any(AddressRange range, const StoreSettings& stores) {
        return NumberFirstPass(api_, kPid, space_, range, any_, false, {}, stores);
    }

    const test::UnsharedDisk disk_{"1m"};
    SimulatedProcessApi api_;
    const AddressSpace space_ = ViewSpace(api_, ViewWidth::Bits32);
    const NumberExpression any_ = *ParseNumberExpression("?", NumberFormat{});
    const NumberExpression same_ = *ParseNumberExpression("=", NumberFormat{});
    // Small enough that what a pass keeps goes to the disk.
    const StoreSettings onDisk_{.folder = disk_.path(), .memoryLimit = 4096};
    std::optional<std::uint64_t> free_;
};

TEST_F(NumberPassSpace, AnyRunsWhereItsMemoryFitsAndIsRefusedBeforeWritingWhereNot) {
    const struct {
        const char* what;
        AddressRange range;
        NumberPass::Outcome outcome;
        std::uint64_t results;
    } cases[] = {
        {"a small range",
         {kSmall, kSmall + kSmallSize - 1},
         NumberPass::Outcome::Done,
         kSmallSize / 4},
        // Only what can be read and written counts, not the range's size.
        {"a large range holding little memory",
         {0x80000, 0x8FFFFF},
         NumberPass::Outcome::Done,
         kSmallSize / 4},
        {"more memory than the disk's free space",
         {kLarge, kLarge + kLargeSize - 1},
         NumberPass::Outcome::NotEnoughSpace,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const NumberPass pass = Any(c.range, onDisk_);
            EXPECT_EQ(pass.outcome, c.outcome);
            if (c.outcome == NumberPass::Outcome::Done) {
                ASSERT_TRUE(pass.store.has_value());
                EXPECT_EQ(pass.store->size(), c.results);
                EXPECT_LT(FreeSpace(disk_.path()).value_or(0), *free_) << "its runs went there";
            } else {
                EXPECT_FALSE(pass.store.has_value());
                EXPECT_EQ(FreeSpace(disk_.path()), free_) << "nothing was written";
            }
        }
        EXPECT_EQ(FreeSpace(disk_.path()), free_) << "the files went with the store";
    }
}

// A refine keeps no more than the list before it, which may lie on another
// disk: the check is against that list's size.
TEST_F(NumberPassSpace, ARefineRunsWhereThePreviousListFitsAndIsRefusedWhereNot) {
    const test::TempDir elsewhere("kova-store-");
    const StoreSettings there{.folder = elsewhere.path(), .memoryLimit = 4096};
    const struct {
        const char* what;
        AddressRange range;
        NumberPass::Outcome outcome;
    } cases[] = {
        {"a small list", {kSmall, kSmall + kSmallSize - 1}, NumberPass::Outcome::Done},
        {"a list larger than the disk's free space",
         {kLarge, kLarge + kLargeSize - 1},
         NumberPass::Outcome::NotEnoughSpace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const NumberPass previous = Any(c.range, there);
        ASSERT_EQ(previous.outcome, NumberPass::Outcome::Done);
        {
            const NumberPass pass =
                NumberRefinePass(api_, kPid, space_, *previous.store, same_, {}, onDisk_);
            EXPECT_EQ(pass.outcome, c.outcome);
            if (c.outcome == NumberPass::Outcome::Done) {
                ASSERT_TRUE(pass.store.has_value());
                EXPECT_EQ(pass.store->size(), previous.store->size());
            } else {
                EXPECT_FALSE(pass.store.has_value());
                EXPECT_EQ(FreeSpace(disk_.path()), free_) << "nothing was written";
            }
        }
        EXPECT_EQ(FreeSpace(disk_.path()), free_);
    }
}

}  // namespace
}  // namespace kova::search
