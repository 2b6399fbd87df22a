// The address list on a simulated system: how an added address is kept,
// what a read finds and what it costs, edits and holds through the
// entries' expressions, and a program started anew at another base.
#include "edit/address_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/edit/hooked_process_api.h"
#include "tests/support/simulated_process_api.h"

namespace kova::edit {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr ProcessId kPid = 0x42;
constexpr ProcessId kRestarted = 0x43;
// The game's image: two mappings of its file, then its zeroed data.
constexpr Address kImage = 0x555500000000;
constexpr Address kMovedImage = 0x561200000000;  // where it starts the next time
constexpr Address kHeap = 0x7F0000000000;
constexpr Address kLow = 0x00500000;  // a page below 4 GiB, in no module

constexpr NumberFormat kInt32{};

// Counts the scattered reads, the calls a refresh costs.
class CountingApi : public HookedProcessApi {
  public:
    using HookedProcessApi::HookedProcessApi;
    std::size_t ReadScattered(target::HANDLE process, std::span<const target::ReadPiece> pieces,
                              std::span<std::uint8_t> destination,
                              std::span<std::uint8_t> whole) override {
        ++scattered;
        return ForwardingProcessApi::ReadScattered(process, pieces, destination, whole);
    }
    std::size_t scattered = 0;
};

class AddressListTest : public testing::Test {
  protected:
    AddressListTest() {
        Game(api_.AddProcess(kPid, "game"), kImage);
        list_.SetTarget(kPid);
        list_.SetView(views_.wide);
    }

    // A game: its image, whose data at +3000 points to an object on the
    // heap, whose +10 holds a pointer to the player, whose +40 is the gold.
    static void Game(target::SimulatedProcess& process, Address image) {
        process.AddRegion(image, 0x2000, target::PAGE_EXECUTE_READ)
            .NameRegion(image, "/usr/games/game")
            .AddRegion(image + 0x2000, 0x1000, target::PAGE_READWRITE)
            .NameRegion(image + 0x2000, "/usr/games/game")
            .AddRegion(image + 0x3000, 0x1000, target::PAGE_READWRITE)
            .AddRegion(kHeap, 0x10000, target::PAGE_READWRITE)
            .AddRegion(kLow, 0x1000, target::PAGE_READWRITE);
        Put64(process, image + 0x3000, kHeap + 0x100);
        Put64(process, kHeap + 0x110, kHeap + 0x800);
        Put32(process, kHeap + 0x840, 250);
    }
    static void Put64(target::SimulatedProcess& process, Address at, std::uint64_t value) {
        ByteVector bytes(8);
        std::memcpy(bytes.data(), &value, 8);
        process.Poke(at, bytes);
    }
    static void Put32(target::SimulatedProcess& process, Address at, std::int32_t value) {
        ByteVector bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        process.Poke(at, bytes);
    }
    std::int32_t Get32(ProcessId pid, Address at) {
        const ByteVector bytes = api_.FindProcess(pid)->Peek(at, 4);
        std::int32_t value;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }
    std::string AddressOf(AddressList::Id id) { return list_.Find(id)->address; }

    target::SimulatedProcessApi api_;
    CountingApi counting_{api_};
    ViewSpaces views_{target::ViewSpace(api_, ViewWidth::Bits32),
                      target::ViewSpace(api_, ViewWidth::Bits64)};
    std::atomic<int> released_{0};
    AddressList list_{counting_, views_, [this] { ++released_; }};
};

TEST_F(AddressListTest, AnAddressIsKeptByItsModuleWhereItLiesInOne) {
    const struct {
        const char* typed;
        const char* kept;
    } cases[] = {
        {"555500000010", "game+10"},          {"0x555500002FF8", "game+2FF8"},
        {"555500003004", "game+3004"},  // the zeroed data right after the file
        {"500010", "000000500010"},     // in no module: in the view's digits
        {"[game+3000]+10", "[game+3000]+10"}, {"  [ game + 3000 ] ", "[ game + 3000 ]"},
        {"libc.so.6+100", "libc.so.6+100"},  // not mapped now: kept as written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto id = list_.Add(c.typed, "", kInt32);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(AddressOf(*id), c.kept);
    }
    for (const char* invalid : {"", "zz+", "[game", "game+xyz", "1+2+"}) {
        EXPECT_FALSE(list_.Add(invalid, "", kInt32).has_value()) << invalid;
    }
    EXPECT_EQ(list_.Entries().size(), std::size(cases));
}

TEST_F(AddressListTest, AReadResolvesEveryEntryAndReadsEveryValueInAFewCalls) {
    const auto gold = list_.Add("[[game+3000]+10]+40", "Gold", kInt32);
    const auto lives = list_.Add("555500002000", "Lives", NumberFormat{NumberType::Byte1});
    const auto missing = list_.Add("[game+3008]+40", "Null", kInt32);
    const auto gone = list_.Add("nothere.so+10", "Gone", kInt32);
    ASSERT_TRUE(gold && lives && missing && gone);
    api_.FindProcess(kPid)->Poke(kImage + 0x2000, ByteVector{3});

    counting_.scattered = 0;
    const std::vector<EntryState> states = list_.Read();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[0].address, kHeap + 0x840);
    EXPECT_EQ(states[0].value, 250u);
    EXPECT_EQ(states[1].address, kImage + 0x2000);
    EXPECT_EQ(states[1].value, 3u);
    EXPECT_EQ(states[2].address, std::nullopt) << "a null pointer";
    EXPECT_EQ(states[3].address, std::nullopt) << "no such module";
    EXPECT_EQ(states[3].value, std::nullopt);
    EXPECT_EQ(counting_.scattered, 3u) << "two pointer levels and the values";
}

TEST_F(AddressListTest, ValuesAreWrittenAndHeldWherePointersPointNow) {
    const auto gold = *list_.Add("[[game+3000]+10]+40", "Gold", kInt32);
    EXPECT_EQ(list_.WriteValue(gold, "1000"), AddressList::Outcome::Done);
    EXPECT_EQ(Get32(kPid, kHeap + 0x840), 1000);
    EXPECT_EQ(list_.WriteValue(gold, "lots"), AddressList::Outcome::Invalid);
    EXPECT_EQ(list_.Hold(gold, ">= x"), AddressList::Outcome::Invalid);
    EXPECT_FALSE(list_.IsHeld(gold));

    ASSERT_EQ(list_.Hold(gold, " >= 900 "), AddressList::Outcome::Done);
    EXPECT_EQ(list_.Read(gold).held, ">= 900");
    // The game moves the player; the hold follows.
    auto& game = *api_.FindProcess(kPid);
    Put64(game, kHeap + 0x110, kHeap + 0x2000);
    Put32(game, kHeap + 0x2040, 10);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (Get32(kPid, kHeap + 0x2040) != 900 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(Get32(kPid, kHeap + 0x2040), 900);
    EXPECT_EQ(Get32(kPid, kHeap + 0x840), 1000) << "never the old place";

    EXPECT_EQ(list_.Hold(gold, ""), AddressList::Outcome::Done) << "empty releases";
    EXPECT_FALSE(list_.IsHeld(gold));
    EXPECT_EQ(list_.Find(gold)->rule, ">= 900") << "the rule is remembered";

    Put32(game, kHeap + 0x2040, 77);
    ASSERT_EQ(list_.HoldAtValueNow(gold), AddressList::Outcome::Done);
    EXPECT_EQ(list_.Read(gold).held, "77");
    list_.Remove(std::vector<AddressList::Id>{gold});
    EXPECT_TRUE(list_.Holds().empty()) << "a removed entry's hold goes with it";
    EXPECT_TRUE(list_.Entries().empty());
}

TEST_F(AddressListTest, EntriesFindTheirPlacesInTheProgramStartedAgainAtAnotherBase) {
    ASSERT_TRUE(list_.Add("[[game+3000]+10]+40", "Gold", kInt32));
    const auto data = *list_.Add("555500002010", "Data", kInt32);
    ASSERT_EQ(AddressOf(data), "game+2010");
    ASSERT_EQ(list_.Hold(data, "5"), AddressList::Outcome::Done);

    Game(api_.AddProcess(kRestarted, "game"), kMovedImage);
    api_.RemoveProcess(kPid);
    list_.SetTarget(kRestarted);
    EXPECT_TRUE(list_.Holds().empty()) << "another process releases every hold";
    ASSERT_EQ(list_.Entries().size(), 2u) << "the entries stay";
    const std::vector<EntryState> states = list_.Read();
    EXPECT_EQ(states[0].address, kHeap + 0x840);
    EXPECT_EQ(states[0].value, 250u);
    EXPECT_EQ(states[1].address, kMovedImage + 0x2010);
    EXPECT_EQ(list_.WriteValue(data, "6"), AddressList::Outcome::Done);
    EXPECT_EQ(Get32(kRestarted, kMovedImage + 0x2010), 6);
    EXPECT_EQ(list_.EntryAt(kMovedImage + 0x2010, kInt32), data);
    EXPECT_EQ(list_.EntryAt(kMovedImage + 0x2010, NumberFormat{NumberType::Float}), std::nullopt);
}

TEST_F(AddressListTest, AnOpenedTableReplacesTheListAndHoldsNothing) {
    const auto old = *list_.Add("500010", "old", kInt32);
    ASSERT_EQ(list_.Hold(old, "1"), AddressList::Outcome::Done);
    const std::vector<TableEntry> table = {
        {"Gold", "[[game+3000]+10]+40", kInt32, ">= 100"},
        {"Name \xE2\x98\x85", "game+2000", NumberFormat{NumberType::Byte2, true, true}, ""},
    };
    list_.Replace(table);
    EXPECT_TRUE(list_.Holds().empty());
    EXPECT_EQ(list_.Table(), table);
    EXPECT_EQ(list_.Read()[0].value, 250u);
    EXPECT_EQ(list_.Entries()[0].rule, ">= 100");
}

TEST_F(AddressListTest, TheThirtyTwoBitViewReadsFourBytePointersAndNamesNothingAbove4GiB) {
    ASSERT_TRUE(list_.Add("[500000]+8", "", kInt32));
    ASSERT_TRUE(list_.Add("game+10", "", kInt32));
    auto& game = *api_.FindProcess(kPid);
    Put64(game, kLow, 0xDEAD000000500100);  // the low half is a 32-bit pointer
    Put32(game, kLow + 0x108, 42);
    list_.SetView(views_.narrow);
    std::vector<EntryState> states = list_.Read();
    EXPECT_EQ(states[0].address, kLow + 0x108);
    EXPECT_EQ(states[0].value, 42u);
    EXPECT_EQ(states[1].address, std::nullopt);
    list_.SetView(views_.wide);
    states = list_.Read();
    EXPECT_EQ(states[0].address, std::nullopt) << "8 bytes: above the user space";
    EXPECT_EQ(states[1].address, kImage + 0x10);
}

}  // namespace
}  // namespace kova::edit
