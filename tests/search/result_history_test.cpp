// The result list and the lists Undo goes back through: which pass starts a
// new history, what a switch to the narrow view keeps, and that a number
// list, an address list and a list of chains are kept alike.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "search/result_history.h"
#include "tests/support/files.h"

namespace kova::search {
namespace {

class ResultHistoryTest : public ::testing::Test {
  protected:
    // A number list of 4-byte values at these addresses, each holding its
    // index.
    NumberStore Numbers(const std::vector<Address>& addresses) const {
        NumberStore store(NumberFormat{}, settings_);
        for (std::size_t k = 0; k < addresses.size(); ++k) {
            std::uint8_t value[4];
            const auto index = static_cast<std::uint32_t>(k);
            std::memcpy(value, &index, 4);
            EXPECT_TRUE(store.Add(addresses[k], value));
        }
        return store;
    }
    static std::vector<Address> AddressesOf(const NumberStore* store) {
        std::vector<Address> addresses;
        if (store != nullptr) {
            for (const NumberResult& result : store->First(1000)) {
                addresses.push_back(result.address);
            }
        }
        return addresses;
    }

    // Chains from the module "game" at these offsets, through one pointer.
    ChainStore Chains(const std::vector<std::int64_t>& offsets) const {
        ChainStore store(settings_);
        for (const std::int64_t offset : offsets) {
            AddressExpression base;
            base.module = "game";
            base.offset = offset;
            const std::uint32_t level[] = {0x40};
            EXPECT_TRUE(store.Add(base, level));
        }
        return store;
    }
    std::size_t ChainsListed() const {
        return history_.Chains() != nullptr ? history_.Chains()->size() : 0;
    }

    test::TempDir dir_{"kova-history-"};
    StoreSettings settings_{dir_.path(), 4 * 1024 * 1024};
    ResultHistory history_;
};

TEST_F(ResultHistoryTest, AFirstPassStartsAHistoryAndEachRefineKeepsTheListItNarrowed) {
    EXPECT_TRUE(history_.Empty());
    EXPECT_FALSE(history_.CanUndo());
    history_.Take({0x1000, 0x2000, 0x3000}, std::nullopt, true);
    EXPECT_FALSE(history_.Empty());
    EXPECT_FALSE(history_.CanUndo()) << "nothing before a first pass";
    history_.Take({}, Numbers({0x2000, 0x3000}), false);
    history_.Take({}, Numbers({0x3000}), false);
    EXPECT_EQ(AddressesOf(history_.Numbers()), (std::vector<Address>{0x3000}));

    ASSERT_TRUE(history_.Undo());
    EXPECT_EQ(AddressesOf(history_.Numbers()), (std::vector<Address>{0x2000, 0x3000}));
    ASSERT_TRUE(history_.Undo());
    EXPECT_EQ(history_.Numbers(), nullptr);
    EXPECT_EQ(history_.Addresses(), (std::vector<Address>{0x1000, 0x2000, 0x3000}));
    EXPECT_FALSE(history_.Undo());

    history_.Take({}, Numbers({0x2000}), false);
    history_.Take({0x5000}, std::nullopt, true);
    EXPECT_FALSE(history_.CanUndo()) << "a new first pass forgets the old history";
    history_.Clear();
    EXPECT_TRUE(history_.Empty());
    EXPECT_FALSE(history_.CanUndo());
}

TEST_F(ResultHistoryTest, ARefineThatKeepsNothingLeavesAnEmptyListAndUndoBringsTheOneBefore) {
    history_.Take({}, Numbers({0x2000, 0x3000}), true);
    history_.Take({}, std::nullopt, false);
    EXPECT_TRUE(history_.Empty()) << "the next pass is a first pass";
    ASSERT_TRUE(history_.Undo());
    EXPECT_EQ(AddressesOf(history_.Numbers()), (std::vector<Address>{0x2000, 0x3000}));
}

TEST_F(ResultHistoryTest, AnEmptyNumberStoreListsNothing) {
    history_.Take({}, Numbers({}), true);
    EXPECT_TRUE(history_.Empty());
}

// A switch to the 32-bit view keeps, in every list, what lies below 4 GiB,
// in its order.
struct KeepCase {
    const char* name;
    std::vector<Address> addresses;
    std::vector<Address> kept;
};

class KeepBelowTest : public ResultHistoryTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepBelowTest, EveryListKeepsWhatLiesBelowTheEnd) {
    const KeepCase& c = GetParam();
    constexpr Address k4GiB = Address{1} << 32;
    std::vector<Address> ascending = c.addresses;
    std::sort(ascending.begin(), ascending.end());
    std::vector<Address> keptAscending = c.kept;
    std::sort(keptAscending.begin(), keptAscending.end());

    history_.Take(c.addresses, std::nullopt, true);
    history_.Take({}, Numbers(ascending), false);
    history_.KeepBelow(k4GiB, settings_);
    EXPECT_EQ(AddressesOf(history_.Numbers()), keptAscending);
    ASSERT_TRUE(history_.Undo());
    EXPECT_EQ(history_.Addresses(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Narrowing, KeepBelowTest,
    ::testing::Values(KeepCase{"DropsWhatLiesAt4GiBOrAboveAndKeepsTheOrderOfTheRest",
                               {0x10000800, 0x100000000, 0xFFFFFFFF, 0x4B4F56410000, 0x20000000},
                               {0x10000800, 0xFFFFFFFF, 0x20000000}},
                      KeepCase{"KeepsAListTheNarrowViewNamesWhole",
                               {0x10000000, 0x10001000},
                               {0x10000000, 0x10001000}},
                      KeepCase{
                          "EmptiesAListOfHighAddressesOnly", {0x100000000, 0x4B4F56410000}, {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ResultHistoryTest, ChainsAreListedUndoneAndKeptWholeByTheNarrowView) {
    history_.Take({}, Numbers({0x2000, 0x3000}), true);
    history_.Take(Chains({0x10, 0x20, 0x30}), false);
    EXPECT_FALSE(history_.Empty());
    EXPECT_EQ(history_.Numbers(), nullptr);
    EXPECT_EQ(ChainsListed(), 3u);
    history_.Take(Chains({0x20}), false);
    history_.KeepBelow(Address{1} << 32, settings_);
    EXPECT_EQ(ChainsListed(), 1u) << "a chain names no address the view could drop";
    ASSERT_TRUE(history_.Undo());
    EXPECT_EQ(ChainsListed(), 3u);
    ASSERT_TRUE(history_.Undo());
    EXPECT_EQ(history_.Chains(), nullptr);
    EXPECT_EQ(AddressesOf(history_.Numbers()), (std::vector<Address>{0x2000, 0x3000}));

    // No chain lists nothing; Undo brings back the chains it narrowed.
    history_.Take(Chains({0x10}), false);
    history_.Take(Chains({}), false);
    EXPECT_TRUE(history_.Empty());
    EXPECT_EQ(history_.Chains(), nullptr);
    ASSERT_TRUE(history_.Undo());
    EXPECT_EQ(ChainsListed(), 1u);

    history_.ForgetEarlier();
    EXPECT_EQ(ChainsListed(), 1u) << "the list itself stays";
    EXPECT_FALSE(history_.CanUndo());
}

TEST_F(ResultHistoryTest, ANumberListWhollyAbove4GiBBecomesNoList) {
    history_.Take({}, Numbers({0x100000000, 0x4B4F56410000}), true);
    history_.KeepBelow(Address{1} << 32, settings_);
    EXPECT_EQ(history_.Numbers(), nullptr);
    EXPECT_TRUE(history_.Empty());
}

}  // namespace
}  // namespace kova::search
