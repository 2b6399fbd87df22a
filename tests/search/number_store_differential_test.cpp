// The number store against the plainest reference, a list of every
// result: random passes of dense runs, sparse runs and single results, far
// apart and close together, in every format and under several memory
// limits, shared among workers whose stores are joined. Seeds are fixed,
// so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "search/number_store.h"
#include "tests/search/result_runs.h"
#include "tests/support/files.h"

namespace kova::search {
namespace {

using namespace testing;

constexpr NumberFormat kFormats[] = {kInt8, kInt16, kInt32, kInt64, kDouble, kFloatBig};
constexpr std::size_t kLimits[] = {1, 100, 4096, 64 * 1024, 4 * 1024 * 1024};

// One thing a pass adds: a run whole, or its results one at a time.
struct Step {
    ResultRun run;
    bool oneByOne = false;
};

class RandomPass {
  public:
    RandomPass(std::uint64_t seed, std::size_t width) : random_(seed), width_(width) {}

    // A step whose results all lie at or above next_.
    Step Next() {
        const Address base = next_ + Pick(0, 4) * Pick(1, std::uint64_t{1} << Pick(0, 34));
        Step step;
        switch (Pick(0, 3)) {
            case 0: {  // dense, kept densely or barely
                const auto stride = static_cast<std::uint32_t>(Pick(1, 9));
                const auto positions = static_cast<std::uint32_t>(Pick(1, 3000));
                std::vector<std::uint64_t> kept;
                const std::uint64_t density = Pick(0, 4);
                if (density > 0) {
                    kept.resize(BitmapWords(positions));
                    for (std::uint64_t& word : kept) {
                        word = random_();
                        for (std::uint64_t thin = density; thin < 4; ++thin) {
                            word &= random_();
                        }
                    }
                }
                step.run =
                    Dense(base, stride, positions, width_, kept, static_cast<unsigned>(random_()));
                break;
            }
            default: {  // sparse, some gaps wider than 4 GiB
                std::vector<Address> addresses;
                Address address = base;
                for (std::uint64_t n = Pick(1, 2000); n > 0; --n) {
                    addresses.push_back(address);
                    address += Pick(0, 50) == 0 ? Pick(1, 1ull << 36) : Pick(1, 64);
                }
                step.run = Sparse(std::move(addresses), width_, static_cast<unsigned>(random_()));
                step.oneByOne = Pick(0, 1) == 0;
                break;
            }
        }
        // Only the addresses matter here, whatever the width.
        const std::vector<NumberResult> results = ResultsOf(step.run, kInt8);
        if (!results.empty()) {
            next_ = results.back().address + 1;
        }
        return step;
    }

  private:
    std::uint64_t Pick(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
    }

    std::mt19937_64 random_;
    std::size_t width_;
    Address next_ = 0x10000;
};

bool Add(NumberStore& store, const Step& step) {
    if (!step.oneByOne) {
        return store.Add(step.run);
    }
    const std::size_t width = store.format().Width();
    const SparseRun& run = std::get<SparseRun>(step.run);
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (!store.Add(run.address(i), run.Value(i, width))) {
            return false;
        }
    }
    return true;
}

TEST(NumberStoreDifferential, HoldsWhatTheReferenceHolds) {
    const test::TempDir dir("kova-store-");
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        const auto pick = [&](std::uint64_t low, std::uint64_t high) {
            return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
        };
        const NumberFormat format = kFormats[pick(0, std::size(kFormats) - 1)];
        const StoreSettings settings{.folder = dir.path(),
                                     .memoryLimit = kLimits[pick(0, std::size(kLimits) - 1)]};
        RandomPass steps(random(), format.Width());
        const std::size_t workers = pick(1, 4);

        std::vector<NumberResult> reference;
        NumberStore joined(format, settings);
        for (std::size_t w = 0; w < workers; ++w) {
            NumberStore worker(format, settings);
            for (std::uint64_t n = pick(0, 12); n > 0; --n) {
                const Step step = steps.Next();
                ASSERT_TRUE(Add(worker, step));
                AppendTo(reference, ResultsOf(step.run, format));
            }
            ASSERT_TRUE(joined.Append(std::move(worker)));
        }

        EXPECT_TRUE(joined.whole());
        EXPECT_EQ(joined.size(), reference.size());
        std::vector<NumberResult> read;
        ASSERT_TRUE(ReadAll(joined, read));
        ASSERT_EQ(read, reference);
        const std::size_t first = pick(0, reference.size() + 1);
        EXPECT_EQ(joined.First(first),
                  std::vector<NumberResult>(reference.begin(),
                                            reference.begin() + std::min(first, reference.size())));
        // Sparse results take at most a header a run on top of an address
        // offset and a value each.
        ResultRun run;
        for (std::size_t i = 0; i < joined.RunCount(); ++i) {
            ASSERT_TRUE(joined.ReadRun(i, run));
            EXPECT_TRUE(IsWellFormed(run, format.Width()));
            if (const auto* sparse = std::get_if<SparseRun>(&run)) {
                EXPECT_LE(sparse->Count() * (4 + format.Width()),
                          std::max<std::uint64_t>(
                              std::min<std::uint64_t>(settings.memoryLimit, kSparseRunBytes),
                              4 + format.Width()));
                EXPECT_LE(sparse->address(sparse->size() - 1) - sparse->address(0), 0xFFFFFFFFu);
            }
        }
    }
    EXPECT_TRUE(UnlinkedFilesIn(dir.path()).empty());
}

}  // namespace
}  // namespace kova::search
