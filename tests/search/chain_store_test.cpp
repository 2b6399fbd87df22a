// The chain store over real files: chains of every depth read back shortest
// first, whole or a depth at a time, from memory and from its file; one
// store appended to another with the modules numbered alike or not; and a
// folder that takes no file or a disk that fills.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/free_space.h"
#include "search/pointer_scan.h"
#include "tests/support/files.h"
#include "tests/support/small_disk.h"

namespace kova::search {
namespace {

struct Chain {
    AddressExpression base;
    std::vector<std::uint32_t> offsets;

    AddressExpression Expression() const {
        AddressExpression e = base;
        for (const std::uint32_t o : offsets) {
            e.levels.push_back(o);
        }
        return e;
    }
};

// Chains of random depths, modules and offsets, the bounds among them.
std::vector<Chain> RandomChains(std::uint32_t seed, std::size_t count) {
    std::mt19937 random(seed);  // 32-bit draws
    static const char* const kModules[] = {"game", "libc.so.6", "ld-linux-x86-64.so.2", "GAME.EXE",
                                           "data file.bin"};
    std::vector<Chain> chains;
    for (std::size_t k = 0; k < count; ++k) {
        Chain chain;
        chain.base.module = kModules[random() % std::size(kModules)];
        chain.base.offset = static_cast<std::int64_t>(
            random() % 3 == 0 ? (std::uint64_t{1} << 40) + random() : random() % 0x100000);
        const unsigned depth = 1 + random() % kMaxPointerDepth;
        for (unsigned d = 0; d < depth; ++d) {
            const std::uint32_t pick = random() % 4;
            chain.offsets.push_back(
                static_cast<std::uint32_t>(pick == 0   ? 0
                                           : pick == 1 ? kMaxPointerOffset
                                                       : random() % (kMaxPointerOffset + 1)));
        }
        chains.push_back(std::move(chain));
    }
    return chains;
}

// The chains shortest first, in the order added within a depth.
std::vector<AddressExpression> ShortestFirst(const std::vector<Chain>& chains) {
    std::vector<AddressExpression> sorted;
    for (unsigned depth = 1; depth <= kMaxPointerDepth; ++depth) {
        for (const Chain& chain : chains) {
            if (chain.offsets.size() == depth) {
                sorted.push_back(chain.Expression());
            }
        }
    }
    return sorted;
}

std::vector<AddressExpression> OfDepth(const std::vector<AddressExpression>& all, unsigned depth) {
    std::vector<AddressExpression> some;
    for (const AddressExpression& e : all) {
        if (e.levels.size() == depth) {
            some.push_back(e);
        }
    }
    return some;
}

struct Keeping {
    const char* name;
    std::size_t memoryLimit;
};

void PrintTo(const Keeping& keeping, std::ostream* out) {
    *out << keeping.name;
}

const Keeping kKeepings[] = {
    {"InMemory", std::size_t{64} << 20},
    {"InTheFile", 100},
    {"MostlyInTheFile", 20000},
};

class ChainStoreKeepingTest : public ::testing::TestWithParam<Keeping> {
  protected:
    kova::test::TempDir folder_;
    StoreSettings Settings() const {
        return {.folder = folder_.path(), .memoryLimit = GetParam().memoryLimit};
    }
};

TEST_P(ChainStoreKeepingTest, ReadsBackEveryChainShortestFirstAndByDepth) {
    const std::vector<Chain> chains = RandomChains(7, 5000);
    ChainStore store(Settings());
    for (const Chain& chain : chains) {
        ASSERT_TRUE(store.Add(chain.base, chain.offsets));
    }
    const std::vector<AddressExpression> expected = ShortestFirst(chains);
    EXPECT_TRUE(store.whole());
    EXPECT_EQ(store.size(), chains.size());
    EXPECT_EQ(store.First(expected.size() + 10), expected);
    EXPECT_EQ(store.First(17), std::vector(expected.begin(), expected.begin() + 17));

    std::vector<AddressExpression> read;
    for (unsigned depth = 1; depth <= kMaxPointerDepth; ++depth) {
        const std::vector<AddressExpression> ofDepth = OfDepth(expected, depth);
        EXPECT_EQ(store.CountOfDepth(depth), ofDepth.size());
        // Slices across the blocks, and past the end.
        for (const auto& [from, count] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, ofDepth.size()}, {1, 3}, {ofDepth.size() / 2, 1000}, {ofDepth.size(), 5}}) {
            ASSERT_TRUE(store.ReadDepth(depth, from, count, read));
            const std::size_t end = std::min(ofDepth.size(), from + count);
            EXPECT_EQ(read, std::vector(ofDepth.begin() + static_cast<std::ptrdiff_t>(from),
                                        ofDepth.begin() + static_cast<std::ptrdiff_t>(end)))
                << "depth " << depth << " from " << from;
        }
    }
    EXPECT_EQ(store.CountOfDepth(0), 0u);
    EXPECT_EQ(store.CountOfDepth(kMaxPointerDepth + 1), 0u);
}

TEST_P(ChainStoreKeepingTest, AppendPutsTheLaterChainsAfterEachDepthsOwn) {
    const std::vector<Chain> first = RandomChains(11, 3000);
    const std::vector<Chain> second = RandomChains(12, 3000);
    for (const bool alike : {true, false}) {
        ChainStore store(Settings());
        ChainStore later(Settings());
        if (alike) {
            const std::vector<std::string> names{"game", "GAME.EXE", "libc.so.6"};
            store.NameModules(names);
            later.NameModules(names);
        } else {
            // The later store meets the modules in another order.
            ASSERT_TRUE(later.Add(second.back().base, second.back().offsets));
        }
        for (const Chain& chain : first) {
            ASSERT_TRUE(store.Add(chain.base, chain.offsets));
        }
        for (std::size_t k = 0; k + (alike ? 0 : 1) < second.size(); ++k) {
            ASSERT_TRUE(later.Add(second[k].base, second[k].offsets));
        }
        ASSERT_TRUE(store.Append(std::move(later)));
        EXPECT_EQ(later.size(), 0u);

        std::vector<Chain> laterOrder;
        if (!alike) {
            laterOrder.push_back(second.back());
        }
        laterOrder.insert(laterOrder.end(), second.begin(), second.end() - (alike ? 0 : 1));
        std::vector<AddressExpression> expected;
        const std::vector<AddressExpression> a = ShortestFirst(first);
        const std::vector<AddressExpression> b = ShortestFirst(laterOrder);
        for (unsigned depth = 1; depth <= kMaxPointerDepth; ++depth) {
            for (const auto* part : {&a, &b}) {
                const std::vector<AddressExpression> ofDepth = OfDepth(*part, depth);
                expected.insert(expected.end(), ofDepth.begin(), ofDepth.end());
            }
        }
        EXPECT_EQ(store.size(), first.size() + second.size());
        EXPECT_EQ(store.First(expected.size()), expected) << (alike ? "alike" : "renumbered");
    }
}

INSTANTIATE_TEST_SUITE_P(Keepings, ChainStoreKeepingTest, ::testing::ValuesIn(kKeepings),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ChainStore, RefusesWhatIsNoChain) {
    ChainStore store({});
    AddressExpression base;
    base.module = "game";
    base.offset = 0x10;
    AddressExpression number;
    number.number = 0x1000;
    const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t> tooDeep(kMaxPointerDepth + 1, 0);
    const std::vector<std::uint32_t> tooFar{kMaxPointerOffset + 1};
    EXPECT_THROW(store.Add(base, none), std::invalid_argument);
    EXPECT_THROW(store.Add(base, tooDeep), std::invalid_argument);
    EXPECT_THROW(store.Add(base, tooFar), std::invalid_argument);
    EXPECT_THROW(store.Add(number, std::vector<std::uint32_t>{4}), std::invalid_argument);
    EXPECT_EQ(store.size(), 0u);
}

TEST(ChainStore, AFolderThatTakesNoFileFailsOnceAndForGood) {
    const std::vector<Chain> chains = RandomChains(3, 2000);
    ChainStore store({.folder = "/no/such/folder", .memoryLimit = 1000});
    std::size_t added = 0;
    while (added < chains.size() && store.Add(chains[added].base, chains[added].offsets)) {
        ++added;
    }
    EXPECT_LT(added, chains.size());
    EXPECT_FALSE(store.whole());
    EXPECT_FALSE(store.Add(chains[0].base, chains[0].offsets)) << "once and for good";
    ChainStore other({});
    EXPECT_FALSE(store.Append(std::move(other)));
    // What it held stays readable: the chains before the failed one, and
    // that one, which stayed in memory.
    const std::vector<Chain> held(chains.begin(),
                                  chains.begin() + static_cast<std::ptrdiff_t>(added + 1));
    EXPECT_EQ(store.First(chains.size()), ShortestFirst(held));

    // A failed store appended to a whole one fails it.
    ChainStore whole({});
    ASSERT_TRUE(whole.Add(chains[0].base, chains[0].offsets));
    EXPECT_FALSE(whole.Append(std::move(store)));
    EXPECT_FALSE(whole.whole());
}

TEST(ChainStore, ADiskThatFillsFailsTheStore) {
    const kova::test::SmallDisk disk("256k");
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.error();
    }
    const std::optional<std::uint64_t> free = FreeSpace(disk.path());
    {
        ChainStore store({.folder = disk.path(), .memoryLimit = 16 * 1024});
        const std::vector<Chain> chains = RandomChains(5, 40000);
        std::size_t added = 0;
        while (added < chains.size() && store.Add(chains[added].base, chains[added].offsets)) {
            ++added;
        }
        EXPECT_GT(added, 0u);
        EXPECT_LT(added, chains.size()) << "the disk never filled";
        EXPECT_FALSE(store.whole());
        EXPECT_LE(store.First(10).size(), 10u);
    }
    EXPECT_EQ(FreeSpace(disk.path()), free) << "the file went with the store";
}

}  // namespace
}  // namespace kova::search
