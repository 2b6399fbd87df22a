// A number store that cannot keep what it is given: a disk that fills up
// midway, a folder that takes no file, runs that break its rules. It says
// so, once and for good, and stays readable and destructible.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "core/free_space.h"
#include "search/number_store.h"
#include "tests/search/result_runs.h"
#include "tests/support/files.h"
#include "tests/support/small_disk.h"

namespace kova::search {
namespace {

using namespace testing;

// What a pass may add until the disk is full, about 64 KiB a step (12 KiB
// for the workers): whole dense runs, results one at a time, or worker
// stores joined.
struct Filler {
    const char* name;
    // Adds the k-th step to store, made in settings; false when it failed.
    // expected gets the results of a step that succeeded.
    std::function<bool(NumberStore& store, const StoreSettings& settings, unsigned k,
                       std::vector<NumberResult>& expected)>
        add;
};

bool AddRun(NumberStore& store, const ResultRun& run, std::vector<NumberResult>& expected) {
    if (!store.Add(run)) {
        return false;
    }
    AppendTo(expected, ResultsOf(run, store.format()));
    return true;
}

const Filler kFillers[] = {
    {"DenseRuns",
     [](NumberStore& store, const StoreSettings&, unsigned k, std::vector<NumberResult>& expected) {
         return AddRun(store, Dense(0x100000 * (k + 1), 4, 16 * 1024, 4, {}, k), expected);
     }},
    {"OneByOne",
     [](NumberStore& store, const StoreSettings&, unsigned k, std::vector<NumberResult>& expected) {
         const std::uint8_t value[4] = {static_cast<std::uint8_t>(k), 1, 2, 3};
         for (unsigned i = 0; i < 4096; ++i) {
             const Address address = 0x100000 * (k + 1) + i * 16;
             if (!store.Add(address, value)) {
                 return false;
             }
             expected.push_back({address, LoadNumber(store.format(), value)});
         }
         return true;
     }},
    // Each worker's run stays in its memory, so the joined store's own
    // file takes it.
    {"JoinedWorkers",
     [](NumberStore& store, const StoreSettings& settings, unsigned k,
        std::vector<NumberResult>& expected) {
         NumberStore worker(store.format(), settings);
         std::vector<NumberResult> more;
         const bool added = AddRun(worker, Dense(0x100000 * (k + 1), 4, 3000, 4, {}, k), more);
         if (!store.Append(std::move(worker)) || !added) {
             return false;
         }
         AppendTo(expected, more);
         return true;
     }},
};

void PrintTo(const Filler& filler, std::ostream* out) {
    *out << filler.name;
}

class FullDiskTest : public ::testing::TestWithParam<Filler> {};

TEST_P(FullDiskTest, AddFailsOnceAndForAllAndWhatWasHeldStaysReadable) {
    const test::SmallDisk disk("256k");
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.error();
    }
    const std::optional<std::uint64_t> free = FreeSpace(disk.path());
    ASSERT_TRUE(free.has_value());
    const StoreSettings settings{.folder = disk.path(), .memoryLimit = 16 * 1024};
    {
        NumberStore store(kInt32, settings);
        std::vector<NumberResult> expected;
        unsigned added = 0;
        // The disk is full long before the last step.
        while (added < 64 && GetParam().add(store, settings, added, expected)) {
            ++added;
        }
        EXPECT_GT(added, 0u);
        EXPECT_LT(added, 64u) << "the disk never filled";
        EXPECT_FALSE(store.whole());
        EXPECT_LT(FreeSpace(disk.path()).value_or(*free), 64 * 1024u);

        EXPECT_FALSE(store.Add(Dense(0xF0000000, 4, 4, 4))) << "once and for good";
        const std::uint8_t value[4] = {};
        EXPECT_FALSE(store.Add(0xF0000000, value));
        EXPECT_FALSE(store.Flush());
        NumberStore other(kInt32, settings);
        EXPECT_FALSE(store.Append(std::move(other)));
        EXPECT_FALSE(store.whole());

        // Everything before the failed write is still there; a store that
        // is not whole is thrown away, but reading it must not crash.
        std::vector<NumberResult> read;
        ASSERT_TRUE(ReadAll(store, read));
        EXPECT_GE(read.size(), expected.size());
        read.resize(std::min(read.size(), expected.size()));
        EXPECT_EQ(read, expected);
        EXPECT_EQ(
            store.First(10),
            std::vector<NumberResult>(
                expected.begin(), expected.begin() + std::min<std::size_t>(10, expected.size())));
    }
    EXPECT_EQ(FreeSpace(disk.path()), free) << "the files went with the store";
}

INSTANTIATE_TEST_SUITE_P(Fillers, FullDiskTest, ::testing::ValuesIn(kFillers),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(NumberStoreFaults, AFolderThatTakesNoFileFailsTheFirstSpill) {
    NumberStore store(kInt32, {.folder = "/no/such/folder", .memoryLimit = 1000});
    const ResultRun small = Dense(0x1000, 4, 100, 4);
    ASSERT_TRUE(store.Add(small)) << "held in memory";
    EXPECT_FALSE(store.Add(Dense(0x2000, 4, 200, 4)));
    EXPECT_FALSE(store.whole());
    std::vector<NumberResult> read;
    ASSERT_TRUE(ReadAll(store, read));
    EXPECT_EQ(read, ResultsOf(small, kInt32));
}

// Runs that break the rules are refused, and the pass gives the store up
// as it would after a failed write; what it held stays readable.
TEST(NumberStoreFaults, RefusesARunThatBreaksTheRules) {
    const test::TempDir dir("kova-store-");
    // A bitmap of the wrong size cannot be made: the run keeps its own.
    const auto withBytes = [](Address base, std::uint32_t positions, std::size_t size) {
        return DenseRun(base, 4, positions, std::vector<std::uint8_t>(size));
    };
    const auto withStride = [](Address base, std::uint32_t positions, std::uint32_t stride) {
        return DenseRun(base, stride, positions, DenseBytes(4, positions, 4));
    };
    const auto withValues = [](std::vector<Address> addresses, std::size_t size) {
        return SparseRun(std::move(addresses), std::vector<std::uint8_t>(size));
    };
    const ResultRun held = Dense(0x10000, 4, 16, 4);
    const struct {
        const char* what;
        ResultRun run;
    } cases[] = {
        {"dense bytes short of the last value", withBytes(0x20000, 16, 63)},
        {"dense bytes past the last value", withBytes(0x20000, 16, 65)},
        {"stride zero", withStride(0x20000, 16, 0)},
        {"a value past the end of the space", Dense(0xFFFFFFFFFFFFFFF4, 4, 4, 4)},
        {"sparse values short", withValues({0x20000, 0x20010}, 7)},
        {"sparse addresses not ascending", Sparse({0x20010, 0x20000}, 4)},
        {"sparse addresses repeated", Sparse({0x20000, 0x20000}, 4)},
        {"below the results held", Sparse({0x1000}, 4)},
        {"on the last result held", Sparse({0x10000 + 15 * 4}, 4)},
        {"dense, starting on the last result held", Dense(0x10000 + 15 * 4, 4, 2, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NumberStore store(kInt32, {.folder = dir.path(), .memoryLimit = 100});
        ASSERT_TRUE(store.Add(held));
        EXPECT_FALSE(store.Add(c.run));
        EXPECT_FALSE(store.whole());
        EXPECT_FALSE(store.Add(Dense(0x80000, 4, 4, 4))) << "once and for good";
        EXPECT_EQ(store.First(100), ResultsOf(held, kInt32));
    }
}

TEST(NumberStoreFaults, RefusesAResultOrAStoreThatBreaksTheRules) {
    const test::TempDir dir("kova-store-");
    const StoreSettings settings{.folder = dir.path(), .memoryLimit = 100};
    const std::uint8_t four[4] = {1, 2, 3, 4};
    const struct {
        const char* what;
        std::function<bool(NumberStore&)> add;
    } cases[] = {
        {"a value of another width",
         [&](NumberStore& store) { return store.Add(0x20000, Bytes(four).first(2)); }},
        {"a result below those held", [&](NumberStore& store) { return store.Add(0x100, four); }},
        {"a value past the end of the space",
         [&](NumberStore& store) { return store.Add(0xFFFFFFFFFFFFFFFE, four); }},
        {"a store of another format",
         [&](NumberStore& store) {
             NumberStore later(kInt16, settings);
             later.Add(0x20000, Bytes(four).first(2));
             return store.Append(std::move(later));
         }},
        {"a store whose results are not above",
         [&](NumberStore& store) {
             NumberStore later(kInt32, settings);
             later.Add(0x10004, four);
             return store.Append(std::move(later));
         }},
        {"a store that is not whole",
         [&](NumberStore& store) {
             NumberStore later(kInt32, settings);
             later.Add(0x30000, four);
             later.Add(0x20000, four);
             return store.Append(std::move(later));
         }},
        {"a store to itself", [&](NumberStore& store) { return store.Append(std::move(store)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NumberStore store(kInt32, settings);
        ASSERT_TRUE(store.Add(0x10000, four));
        ASSERT_TRUE(store.Add(0x10008, four));
        EXPECT_FALSE(c.add(store));
        EXPECT_FALSE(store.whole());
        EXPECT_EQ(store.First(10),
                  (std::vector<NumberResult>{{0x10000, 0x04030201}, {0x10008, 0x04030201}}));
    }
}

}  // namespace
}  // namespace kova::search
