// The number store over real files: what goes in comes back, in memory, in
// its file and across both, added whole or one result at a time, joined
// from several stores, and read by several threads at once.
#include "search/number_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "search/run_codec.h"
#include "tests/search/result_runs.h"
#include "tests/support/files.h"

namespace kova::search {
namespace {

using namespace testing;

// Memory limits: everything in memory; some runs in memory, some in the
// file; every run in the file, one result a sparse run.
struct Limit {
    enum Spill { Never, Sometimes, Always };
    const char* name;
    std::size_t bytes;
    Spill spill;
};
void PrintTo(const Limit& limit, std::ostream* out) {
    *out << limit.name;
}

constexpr Limit kLimits[] = {
    {"InMemory", 4 * 1024 * 1024, Limit::Never},
    {"PartlySpilled", 1000, Limit::Sometimes},
    {"Spilled", 1, Limit::Always},
};

// One step of a pass: a run added whole, or its results one at a time, or
// a dense run keeping every position added from its bytes; whether the
// store keeps it as the dense run it is.
struct Step {
    ResultRun run;
    bool oneByOne = false;
    bool staysDense = false;
    bool every = false;
    std::vector<std::uint8_t> bytes;  // of a run added every position
};

Step Kept(ResultRun run) {
    return {std::move(run), false, true, false, {}};
}
Step Packed(ResultRun run) {
    return {std::move(run), false, false, false, {}};
}
Step OneByOne(ResultRun run) {
    return {std::move(run), true, false, false, {}};
}
Step Every(Address base, std::uint32_t stride, std::uint32_t positions, std::size_t width,
           unsigned seed = 0) {
    return {Dense(base, stride, positions, width, {}, seed), false, true, true,
            DenseBytes(stride, positions, width, seed)};
}

struct RoundTrip {
    const char* name;
    NumberFormat format;
    std::vector<Step> steps;
};

std::vector<RoundTrip> RoundTrips() {
    constexpr Address k4G = 0x100000000;
    return {
        {"DenseAllKept", kInt32, {Kept(Dense(0x10000, 4, 1024, 4))}},
        {"DenseBitmapWithAPartLastWord",
         kInt16,
         {Kept(Dense(0x20000, 2, 200, 2, Bitmap(200, 0x5555555555555555)))}},
        {"EveryByteWithOverlappingValues", kInt32, {Kept(Dense(0x30001, 1, 4099, 4))}},
        {"EveryByteOfBytes", kInt8, {Kept(Dense(0x30000, 1, 5000, 1))}},
        {"EightByteWidthWithBitmap",
         kDouble,
         {Kept(Dense(0x40000, 1, 300, 8, Bitmap(300, 0xFF00FF00FF00FFFF)))}},
        {"BigEndianFloats", kFloatBig, {Kept(Dense(0x40000, 4, 100, 4))}},
        {"DenseKeepingFewBecomesSparse",
         kInt32,
         {Packed(Dense(0x50000, 4, 640, 4, Bitmap(640, 0x0000000100000000)))}},
        {"Sparse", kInt32, {Packed(Sparse({0x1000, 0x100C, 0x2000, 0x2004, 0x7FFFFFF0}, 4))}},
        {"SparseFarApart",
         kInt64,
         {Packed(Sparse(
             {0x1000, 0x1000 + k4G - 1, 0x1000 + k4G, 3 * k4G + 0x10, 0xFFFFFFFFFFFFFFF8}, 8))}},
        {"OneByOneFarApart",
         kInt16,
         {OneByOne(
             Sparse({0x10, 0x10 + k4G - 1, 0x10 + k4G, 0x800000000000, 0xFFFFFFFFFFFFFFFE}, 2))}},
        {"Mixed",
         kInt32,
         {Kept(Dense(0x10000, 4, 256, 4, {}, 1)), Packed(Sparse({0x20000, 0x20010}, 4, 2)),
          OneByOne(Sparse({0x20020, 0x20024, 0x30000}, 4, 3)),
          Kept(Dense(0x40000, 1, 1000, 4, Bitmap(1000, 0xFFFFFFFFFFFF0FFF), 4)),
          Packed(Dense(0x50000, 4, 128, 4, Bitmap(128, 1), 5)), OneByOne(Sparse({0x60000}, 4, 6)),
          Kept(Dense(0x60001, 2, 64, 4, {}, 7))}},
        {"NothingKept", kInt32, {Packed(Dense(0x10000, 4, 64, 4, Bitmap(64, 0)))}},
        {"EveryPositionFromMemory",
         kInt32,
         {Every(0x10000, 4, 1024, 4), Packed(Sparse({0x20000}, 4, 1)),
          Every(0x30001, 1, 4099, 4, 2), Every(0x40000, 8, 1, 4, 3)}},
    };
}

class NumberStoreTest : public ::testing::TestWithParam<Limit> {
  protected:
    StoreSettings Settings() const {
        return {.folder = dir_.path(), .memoryLimit = GetParam().bytes};
    }

    test::TempDir dir_{"kova-store-"};
};

TEST_P(NumberStoreTest, GivesBackWhatWasAdded) {
    for (const RoundTrip& trip : RoundTrips()) {
        SCOPED_TRACE(trip.name);
        NumberStore store(trip.format, Settings());
        const std::size_t width = trip.format.Width();
        std::vector<NumberResult> expected;
        std::vector<ResultRun> dense;
        for (const Step& step : trip.steps) {
            if (step.every) {
                const DenseRun& run = std::get<DenseRun>(step.run);
                ASSERT_TRUE(store.AddEvery(run.base(), run.stride(), step.bytes));
            } else if (step.oneByOne) {
                const SparseRun& run = std::get<SparseRun>(step.run);
                for (std::size_t i = 0; i < run.size(); ++i) {
                    ASSERT_TRUE(store.Add(run.address(i), run.Value(i, width)));
                }
            } else {
                ASSERT_TRUE(store.Add(step.run));
            }
            AppendTo(expected, ResultsOf(step.run, trip.format));
            if (step.staysDense) {
                dense.push_back(step.run);
            }
        }
        EXPECT_TRUE(store.whole());
        EXPECT_EQ(store.size(), expected.size());
        std::vector<NumberResult> read;
        ASSERT_TRUE(ReadAll(store, read));
        EXPECT_EQ(read, expected);
        EXPECT_EQ(store.First(expected.size() + 1), expected);

        // Dense runs come back as they went in, sparse ones as lists.
        std::vector<ResultRun> denseRead;
        ResultRun run;
        for (std::size_t i = 0; i < store.RunCount(); ++i) {
            ASSERT_TRUE(store.ReadRun(i, run));
            EXPECT_GT(Count(run), 0u) << "run " << i;
            if (std::holds_alternative<DenseRun>(run)) {
                denseRead.push_back(run);
            }
        }
        EXPECT_EQ(denseRead, dense);
        EXPECT_FALSE(store.ReadRun(store.RunCount(), run));

        if (GetParam().spill != Limit::Sometimes) {
            EXPECT_EQ(!UnlinkedFilesIn(dir_.path()).empty(),
                      GetParam().spill == Limit::Always && !expected.empty());
        }
    }
}

TEST_P(NumberStoreTest, ABitmapKeepingEveryPositionIsLeftOut) {
    NumberStore store(kInt32, Settings());
    const ResultRun full = Dense(0x10000, 4, 100, 4, Bitmap(100, ~std::uint64_t{0}));
    ASSERT_TRUE(store.Add(full));
    ResultRun run;
    ASSERT_TRUE(store.ReadRun(0, run));
    EXPECT_EQ(run, full);
    EXPECT_EQ(store.StoredBytes(), kRunHeaderSize + 100 * 4);
}

TEST_P(NumberStoreTest, AddEveryRefusesBytesThatAreNotWholePositionsOrNotAbove) {
    const std::vector<std::uint8_t> bytes(64, 7);
    const struct {
        const char* name;
        Address base;
        std::uint32_t stride;
        std::size_t size;
    } cases[] = {
        {"ShortOfAPosition", 0x20000, 4, 63},
        {"NoStride", 0x20000, 0, 64},
        {"BelowTheResultsHeld", 0x0FFF0, 4, 64},
        {"AtTheLastResultHeld", 0x1003C, 4, 64},
        {"PastTheEndOfTheSpace", 0xFFFFFFFFFFFFFFF0, 4, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NumberStore store(kInt32, Settings());
        ASSERT_TRUE(store.AddEvery(0x10000, 4, bytes));
        EXPECT_FALSE(store.AddEvery(c.base, c.stride, Bytes(bytes).first(c.size)));
        EXPECT_FALSE(store.whole());
        EXPECT_EQ(store.size(), 16u) << "what was held stays";
    }
    // Fewer bytes than a value: nothing to add, nothing wrong.
    NumberStore store(kInt32, Settings());
    EXPECT_TRUE(store.AddEvery(0x10000, 4, Bytes(bytes).first(3)));
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(store.whole());
}

TEST_P(NumberStoreTest, FlushClosesTheSparseRunBeingPacked) {
    NumberStore store(kInt32, Settings());
    const std::uint8_t value[4] = {1, 2, 3, 4};
    ASSERT_TRUE(store.Add(0x1000, value));
    const std::size_t before = store.RunCount();
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(store.RunCount(), before) << "the run being packed was counted already";
    ASSERT_TRUE(store.Add(0x1004, value));
    EXPECT_EQ(store.RunCount(), before + 1);
    EXPECT_EQ(store.First(2),
              (std::vector<NumberResult>{{0x1000, 0x04030201}, {0x1004, 0x04030201}}));
}

// A "?" pass keeps a byte of disk for each byte it scanned, and the run's
// header in memory.
TEST_P(NumberStoreTest, ADenseRunKeepsOneByteForEachByteRead) {
    const struct {
        NumberFormat format;
        std::uint32_t stride;
        std::uint32_t positions;
    } cases[] = {
        {kInt8, 1, 256 * 1024},
        {kInt32, 4, 64 * 1024},
        {kInt32, 1, 256 * 1024 - 3},
        {kDouble, 8, 4096},
    };
    for (const auto& c : cases) {
        NumberStore store(c.format, Settings());
        const ResultRun run = Dense(0x10000, c.stride, c.positions, c.format.Width());
        ASSERT_TRUE(store.Add(run));
        const std::uint64_t bytes = std::uint64_t{c.positions - 1} * c.stride + c.format.Width();
        EXPECT_GE(store.StoredBytes(), bytes);
        EXPECT_LE(store.StoredBytes(), bytes + 32);
        // Runs this large go to the file under either limit that spills.
        if (GetParam().spill != Limit::Never) {
            const std::vector<int> files = UnlinkedFilesIn(dir_.path());
            ASSERT_EQ(files.size(), 1u);
            struct stat file {};
            ASSERT_EQ(::fstat(files.front(), &file), 0);
            // The header stays in the store's index: the file holds the
            // bytes read and nothing else.
            EXPECT_EQ(static_cast<std::uint64_t>(file.st_size), bytes);
        }
    }
}

// The engine's workers each fill a store for their share; the shares are
// joined in address order, files taken over as they are.
TEST_P(NumberStoreTest, AppendJoinsStoresInMemoryAndSpilledInEitherOrder) {
    for (const Limit& laterLimit : kLimits) {
        SCOPED_TRACE(laterLimit.name);
        NumberStore earlier(kInt32, Settings());
        NumberStore later(kInt32, {.folder = dir_.path(), .memoryLimit = laterLimit.bytes});
        const ResultRun runs[] = {
            Dense(0x10000, 4, 300, 4, {}, 1),
            Sparse({0x20000, 0x20010, 0x20020}, 4, 2),
            Dense(0x30000, 1, 500, 4, Bitmap(500, 0xF0F0F0F0F0F0F0F0), 3),
            Sparse({0x40000, 0x40008}, 4, 4),
        };
        std::vector<NumberResult> expected;
        for (std::size_t i = 0; i < std::size(runs); ++i) {
            ASSERT_TRUE((i < 2 ? earlier : later).Add(runs[i]));
            AppendTo(expected, ResultsOf(runs[i], kInt32));
        }
        const std::vector<int> files = UnlinkedFilesIn(dir_.path());
        ASSERT_TRUE(earlier.Append(std::move(later)));
        EXPECT_EQ(later.size(), 0u);
        EXPECT_EQ(later.RunCount(), 0u);

        const std::uint8_t value[4] = {9, 9, 9, 9};
        ASSERT_TRUE(earlier.Add(0x50000, value));
        expected.push_back({0x50000, 0x09090909});
        EXPECT_TRUE(earlier.whole());
        EXPECT_EQ(earlier.size(), expected.size());
        std::vector<NumberResult> read;
        ASSERT_TRUE(ReadAll(earlier, read));
        EXPECT_EQ(read, expected);
        if (GetParam().spill != Limit::Never || laterLimit.spill != Limit::Never) {
            EXPECT_EQ(UnlinkedFilesIn(dir_.path()), files) << "no file made, none closed";
        }
    }
}

TEST_P(NumberStoreTest, AppendOfAnEmptyStoreOrToAnEmptyOneKeepsTheResults) {
    const ResultRun run = Dense(0x10000, 4, 300, 4);
    const auto expected = ResultsOf(run, kInt32);
    for (const bool emptyFirst : {false, true}) {
        NumberStore first(kInt32, Settings());
        NumberStore second(kInt32, Settings());
        ASSERT_TRUE((emptyFirst ? second : first).Add(run));
        ASSERT_TRUE(first.Append(std::move(second)));
        EXPECT_EQ(first.First(1000), expected);
    }
}

TEST_P(NumberStoreTest, FirstTakesResultsAcrossRunsAndStores) {
    std::vector<NumberResult> expected;
    NumberStore joined(kInt16, Settings());
    for (unsigned share = 0; share < 3; ++share) {
        NumberStore worker(kInt16, Settings());
        const Address base = 0x100000 * (share + 1);
        const ResultRun runs[] = {Dense(base, 2, 700, 2, {}, share),
                                  Sparse({base + 0x8000, base + 0x8100, base + 0x9000}, 2, share),
                                  Dense(base + 0x10000, 2, 500, 2, Bitmap(500, 0x3333), share)};
        for (const ResultRun& run : runs) {
            ASSERT_TRUE(worker.Add(run));
            AppendTo(expected, ResultsOf(run, kInt16));
        }
        ASSERT_TRUE(joined.Append(std::move(worker)));
    }
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{1}, std::size_t{700}, std::size_t{703}, std::size_t{2000},
          expected.size(), expected.size() + 5}) {
        const std::size_t taken = std::min(count, expected.size());
        EXPECT_EQ(joined.First(count),
                  std::vector<NumberResult>(expected.begin(), expected.begin() + taken))
            << count;
    }
}

// What a store holds in memory is what it stores less what its files
// hold and less its runs' headers, which stay in its index; it stays
// within the limit (or one sparse result, where the limit is less)
// whatever the count, however the results came.
TEST_P(NumberStoreTest, HoldsNoMoreThanTheLimitInMemory) {
    const auto inMemory = [&](const NumberStore& store) {
        std::uint64_t inFiles = 0;
        for (const int fd : UnlinkedFilesIn(dir_.path())) {
            struct stat file {};
            EXPECT_EQ(::fstat(fd, &file), 0);
            inFiles += static_cast<std::uint64_t>(file.st_size);
        }
        return store.StoredBytes() - store.RunCount() * kRunHeaderSize - inFiles;
    };
    const std::uint64_t bound = std::max<std::uint64_t>(GetParam().bytes, 32);
    NumberStore store(kInt32, Settings());
    const std::uint8_t value[4] = {1, 2, 3, 4};
    // Each worker's run stays in its memory; together they do not fit.
    const auto workerPositions = static_cast<std::uint32_t>(GetParam().bytes * 3 / 5 / 4 + 4);
    for (unsigned round = 0; round < 3; ++round) {
        const Address base = 0x10000000 * (round + 1);
        for (unsigned i = 0; i < 5000; ++i) {
            ASSERT_TRUE(store.Add(base + i * 8, value));
        }
        EXPECT_LE(inMemory(store), bound) << "results one at a time, round " << round;
        ASSERT_TRUE(store.Add(Dense(base + 0x100000, 1, 300 * 1024, 4)));
        EXPECT_LE(inMemory(store), bound) << "a dense run, round " << round;
        for (unsigned w = 0; w < 4; ++w) {
            NumberStore worker(kInt32, Settings());
            ASSERT_TRUE(worker.Add(Dense(base + 0x200000 + w * 0x1000000, 4, workerPositions, 4)));
            ASSERT_TRUE(store.Append(std::move(worker)));
        }
        EXPECT_LE(inMemory(store), bound) << "workers joined, round " << round;
    }
}

// A list kept for Undo leaves memory for its file, its results unchanged.
TEST_P(NumberStoreTest, MoveToFileLeavesNothingInMemory) {
    NumberStore store(kInt32, Settings());
    const std::uint8_t value[4] = {1, 2, 3, 4};
    for (unsigned i = 0; i < 100; ++i) {
        ASSERT_TRUE(store.Add(0x10000 + i * 8, value));
    }
    ASSERT_TRUE(store.Add(Dense(0x20000, 4, 64, 4)));
    std::vector<NumberResult> before;
    ASSERT_TRUE(ReadAll(store, before));
    ASSERT_TRUE(store.MoveToFile());
    EXPECT_EQ(store.MemoryBytes(), 0u);
    EXPECT_EQ(UnlinkedFilesIn(dir_.path()).size(), 1u);
    std::vector<NumberResult> after;
    ASSERT_TRUE(ReadAll(store, after));
    EXPECT_EQ(after, before);
    EXPECT_TRUE(store.Add(0x30000, value)) << "and it takes more as before";
    EXPECT_EQ(store.size(), before.size() + 1);
}

// The refine's workers read different runs of one store at once.
TEST_P(NumberStoreTest, SeveralThreadsReadOneStoreAtOnce) {
    NumberStore store(kInt32, Settings());
    std::vector<NumberResult> added;
    for (unsigned i = 0; i < 48; ++i) {
        const Address base = 0x10000 * (i + 1);
        const ResultRun run = i % 3 == 2 ? ResultRun(Sparse({base, base + 8, base + 0x100}, 4, i))
                                         : ResultRun(Dense(base, 4, 2000 + i, 4, {}, i));
        ASSERT_TRUE(store.Add(run));
        ASSERT_TRUE(store.Flush());
        AppendTo(added, ResultsOf(run, kInt32));
    }
    std::vector<std::vector<NumberResult>> runs(store.RunCount());
    std::vector<NumberResult> read;
    ResultRun run;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_TRUE(store.ReadRun(i, run));
        runs[i] = ResultsOf(run, kInt32);
        AppendTo(read, runs[i]);
    }
    ASSERT_EQ(read, added);

    constexpr unsigned kThreads = 4;
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        // Each thread its own order, so reads of one run and of its
        // neighbours meet.
        threads.emplace_back([&, t] {
            ResultRun mine;
            for (unsigned pass = 0; pass < 20; ++pass) {
                for (std::size_t k = 0; k < runs.size(); ++k) {
                    const std::size_t i = t % 2 == 0 ? (k + pass * t) % runs.size()
                                                     : runs.size() - 1 - (k + pass) % runs.size();
                    if (!store.ReadRun(i, mine) || ResultsOf(mine, kInt32) != runs[i]) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, NumberStoreTest, ::testing::ValuesIn(kLimits),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kova::search
