// The holds on a simulated target: the rules as typed, what each round
// reads and writes, which calls it takes for holds that share a page, and
// the holds released when their bytes cannot be moved.
#include "edit/hold_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/edit/hooked_process_api.h"
#include "tests/support/simulated_process_api.h"

namespace kova::edit {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using target::SimulatedProcess;

constexpr ProcessId kPid = 1234;
constexpr ProcessId kOtherPid = 1235;
constexpr Address kData = 0x10000;  // two read-write pages
constexpr Address kNext = 0x12000;  // one read-write page right after them
constexpr std::uint32_t kPage = SimulatedProcess::kPageSize;

constexpr NumberFormat kInt32{};
constexpr NumberFormat kUInt8{NumberType::Byte1, true, false};
constexpr NumberFormat kInt8{NumberType::Byte1, false, false};

HoldRule Rule(const char* text, const NumberFormat& format = kInt32) {
    const auto rule = ParseHoldRule(text, format);
    EXPECT_TRUE(rule.has_value()) << text;
    return rule.value_or(HoldRule{});
}

TEST(HoldRule, ReadsTheThreeFormsWithBlanksAsTheSearchesDo) {
    const struct {
        const char* typed;
        NumberFormat format;
        HoldKind kind;
        NumberBits value;
    } cases[] = {
        {"5", kInt32, HoldKind::Exactly, 5},
        {"  -5 ", kInt32, HoldKind::Exactly, 0xFFFFFFFB},
        {">=5", kInt32, HoldKind::AtLeast, 5},
        {" >=  100 ", kInt32, HoldKind::AtLeast, 100},
        {"<= -3", kInt32, HoldKind::AtMost, 0xFFFFFFFD},
        {"<=0x10", kInt32, HoldKind::AtMost, 0x10},
        {"255", kUInt8, HoldKind::Exactly, 0xFF},
        {"-1", kUInt8, HoldKind::Exactly, 0xFF},
        {"97.5", NumberFormat{NumberType::Double}, HoldKind::Exactly, 0x4058600000000000},
        {">= 0.1", NumberFormat{NumberType::Float}, HoldKind::AtLeast, 0x3DCCCCCD},
        {"<= 2e3", NumberFormat{NumberType::Double}, HoldKind::AtMost, 0x409F400000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto rule = ParseHoldRule(c.typed, c.format);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(rule->kind, c.kind);
        EXPECT_EQ(rule->value, c.value);
        EXPECT_EQ(rule->format, c.format);
    }
}

TEST(HoldRule, RefusesEveryOtherExpressionAndNumbersThatDoNotFit) {
    const struct {
        const char* typed;
        NumberFormat format;
    } cases[] = {
        {"", kInt32},
        {"  ", kInt32},
        {">=", kInt32},
        {"<= ", kInt32},
        {"< 5", kInt32},
        {"> 5", kInt32},
        {"!= 5", kInt32},
        {"1..5", kInt32},
        {"?", kInt32},
        {"=", kInt32},
        {"+", kInt32},
        {"- 5", kInt32},
        {"+ 5", kInt32},
        {"=> 5", kInt32},
        {"> = 5", kInt32},
        {">= 5 6", kInt32},
        {"abc", kInt32},
        {"1.5", kInt32},
        {"256", kUInt8},
        {">= -129", kInt8},
        {"4294967296", kInt32},
        {"inf", NumberFormat{NumberType::Float}},
        {"nan", NumberFormat{NumberType::Double}},
        {"1e39", NumberFormat{NumberType::Float}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseHoldRule(c.typed, c.format).has_value()) << '"' << c.typed << '"';
    }
}

TEST(HoldRule, AllowsWhatTheBoundLetsStayInTheTypesOwnOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto floatBits = [](float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return NumberBits{bits};
    };
    const struct {
        const char* typed;
        NumberFormat format;
        NumberBits found;
        bool allowed;
    } cases[] = {
        {"5", kInt32, 5, false},  // written every round, even when already there
        {">= 5", kInt32, 5, true},
        {">= 5", kInt32, 6, true},
        {">= 5", kInt32, 4, false},
        {">= 5", kInt32, 0xFFFFFFFF, false},  // -1
        {"<= 5", kInt32, 0xFFFFFFFF, true},
        {"<= 5", kInt32, 6, false},
        {">= 0", kInt8, 0xFF, false},  // -1 signed
        {">= 0", kUInt8, 0xFF, true},  // 255 unsigned
        {"<= 100", kUInt8, 0xFF, false},
        {">= 0.1", NumberFormat{NumberType::Float}, floatBits(0.1f), true},
        {">= 0.1", NumberFormat{NumberType::Float}, floatBits(0.0999f), false},
        {">= 0.1", NumberFormat{NumberType::Float}, floatBits(nan), false},
        {"<= 0.1", NumberFormat{NumberType::Float}, floatBits(nan), false},
        {"<= 1.5", NumberFormat{NumberType::Float}, floatBits(-1e30f), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(Rule(c.typed, c.format).Allows(c.found), c.allowed) << c.found;
    }
}

class HoldSetTest : public testing::Test {
  protected:
    HoldSetTest() {
        process_.AddRegion(kData, 2 * kPage, target::PAGE_READWRITE, target::MEM_COMMIT, 0x11)
            .AddRegion(kNext, kPage, target::PAGE_READWRITE, target::MEM_COMMIT, 0x22);
        api_.AddProcess(kOtherPid, "other").AddRegion(kData, kPage, target::PAGE_READWRITE);
    }

    void Set(Address address, std::int32_t value) {
        ByteVector bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        process_.Poke(address, bytes);
    }
    std::int32_t Get(Address address) const {
        const ByteVector bytes = process_.Peek(address, 4);
        std::int32_t value;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }
    bool Add(Address address, const char* typed, const NumberFormat& format = kInt32) {
        return holds_.Add(kPid, address, Rule(typed, format), typed);
    }
    std::vector<Address> Held() const {
        std::vector<Address> addresses;
        for (const HoldSet::Hold& hold : holds_.Holds()) {
            addresses.push_back(hold.address.value_or(0));
        }
        return addresses;
    }
    // The calls of one round, after the log was cleared.
    std::vector<std::string> Round() {
        api_.ClearCallLog();
        holds_.Apply();
        return api_.CallLog();
    }
    static std::size_t Count(const std::vector<std::string>& calls, const char* name) {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(),
                          [name](const std::string& c) { return c.starts_with(name); }));
    }

    target::SimulatedProcessApi api_;
    SimulatedProcess& process_ = api_.AddProcess(kPid, "game");
    HoldSet holds_{api_, target::ViewSpace(api_, ViewWidth::Bits64)};
};

TEST_F(HoldSetTest, AnExactValueIsWrittenAtOnceAndOnEveryRound) {
    Set(kData, 40);
    ASSERT_TRUE(Add(kData, "100"));
    EXPECT_EQ(Get(kData), 100) << "written when made";
    for (const std::int32_t changed : {99, 100, -7}) {
        Set(kData, changed);
        EXPECT_EQ(holds_.Apply(), 0u);
        EXPECT_EQ(Get(kData), 100);
    }
    EXPECT_EQ(holds_.Target(), kPid);
    ASSERT_EQ(holds_.Holds().size(), 1u);
    EXPECT_EQ(holds_.Holds()[0].typed, "100");
}

TEST_F(HoldSetTest, AtLeastLetsTheValueRiseAndStopsItFalling) {
    Set(kData, 40);
    ASSERT_TRUE(Add(kData, ">= 50"));
    EXPECT_EQ(Get(kData), 50) << "raised when made";
    const struct {
        std::int32_t set;
        std::int32_t after;
    } steps[] = {{51, 51}, {1000, 1000}, {49, 50}, {50, 50}, {-1, 50}};
    for (const auto& step : steps) {
        Set(kData, step.set);
        holds_.Apply();
        EXPECT_EQ(Get(kData), step.after) << step.set;
    }

    Set(kData + 8, 70);
    ASSERT_TRUE(Add(kData + 8, ">= 50"));
    EXPECT_EQ(Get(kData + 8), 70) << "left as it was: nothing to raise";
}

TEST_F(HoldSetTest, AtMostLetsTheValueFallAndStopsItRising) {
    Set(kData, 90);
    ASSERT_TRUE(Add(kData, "<= 50"));
    EXPECT_EQ(Get(kData), 50);
    const struct {
        std::int32_t set;
        std::int32_t after;
    } steps[] = {{49, 49}, {-1000, -1000}, {51, 50}, {50, 50}};
    for (const auto& step : steps) {
        Set(kData, step.set);
        holds_.Apply();
        EXPECT_EQ(Get(kData), step.after) << step.set;
    }
}

TEST_F(HoldSetTest, EachHoldKeepsTheFormatItWasMadeWith) {
    const NumberFormat bigEndian16{NumberType::Byte2, true, true};
    const double above = 1000;
    process_.Poke(kData + 4, ByteVector(reinterpret_cast<const std::uint8_t*>(&above),
                                        reinterpret_cast<const std::uint8_t*>(&above) + 8));
    ASSERT_TRUE(Add(kData, "0x1234", bigEndian16));
    ASSERT_TRUE(Add(kData + 4, "<= 1.5", NumberFormat{NumberType::Double}));
    EXPECT_EQ(process_.Peek(kData, 2), (ByteVector{0x12, 0x34}));
    double held;
    std::memcpy(&held, process_.Peek(kData + 4, 8).data(), 8);
    EXPECT_EQ(held, 1.5);
    process_.Poke(kData, ByteVector{0, 0});
    holds_.Apply();
    EXPECT_EQ(process_.Peek(kData, 2), (ByteVector{0x12, 0x34}));
}

TEST_F(HoldSetTest, HoldsOfOnePageShareOneReadAndTouchingOnesOneWrite) {
    // Bounded holds on two pages, exact ones side by side and one apart.
    ASSERT_TRUE(Add(kData + 0x100, ">= 0"));
    ASSERT_TRUE(Add(kData + 0x800, "<= 0"));
    ASSERT_TRUE(Add(kData + 0x1010, ">= 0"));
    ASSERT_TRUE(Add(kData + 0x20, "1"));
    ASSERT_TRUE(Add(kData + 0x24, "2"));
    ASSERT_TRUE(Add(kData + 0x28, "3"));
    ASSERT_TRUE(Add(kData + 0x30, "4"));
    Set(kData + 0x100, 5);
    Set(kData + 0x800, -5);
    Set(kData + 0x1010, 5);

    const std::vector<std::string> calls = Round();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.front().starts_with("RefreshRegions(")) << "protections as they are now";
    EXPECT_EQ(Count(calls, "ReadScattered"), 1u);
    EXPECT_TRUE(calls[1].find("2 pieces, 1800 bytes") != std::string::npos) << calls[1];
    EXPECT_EQ(Count(calls, "ReadProcessMemory"), 0u);
    // The bounded ones keep their rules: only the exact ones are written,
    // 20..2B at once and 30 alone; 2C..2F, between them, is not touched.
    EXPECT_EQ(Count(calls, "WriteProcessMemory"), 2u);
    EXPECT_EQ(Count(calls, "WriteProcessMemory(0x100, 0x10020, 12) = 12"), 1u);
    EXPECT_EQ(Count(calls, "WriteProcessMemory(0x100, 0x10030, 4) = 4"), 1u);
    EXPECT_EQ(Count(calls, "OpenProcess"), 0u) << "one handle for every round";

    // Broken bounds join the runs they touch.
    Set(kData + 0x1010, -1);
    Set(kData + 0x2C, 99);
    ASSERT_TRUE(Add(kData + 0x2C, ">= 200"));
    Set(kData + 0x2C, 100);
    const std::vector<std::string> again = Round();
    EXPECT_EQ(Count(again, "WriteProcessMemory"), 2u);
    EXPECT_EQ(Count(again, "WriteProcessMemory(0x100, 0x10020, 20) = 20"), 1u);
    EXPECT_EQ(Count(again, "WriteProcessMemory(0x100, 0x11010, 4) = 4"), 1u);
    EXPECT_EQ(Get(kData + 0x2C), 200);
    EXPECT_EQ(Get(kData + 0x1010), 0);
}

TEST_F(HoldSetTest, ARoundNeverUndoesAChangeTheTargetMadeAfterItsRead) {
    // The target raises a kept value between the round's read and its
    // write; the exact hold beside it is written, the raised value stays.
    HookedProcessApi hooked(api_);
    HoldSet holds(hooked, target::ViewSpace(api_, ViewWidth::Bits64));
    Set(kData, 10);
    ASSERT_TRUE(holds.Add(kPid, kData, Rule(">= 5"), ">= 5"));
    ASSERT_TRUE(holds.Add(kPid, kData + 4, Rule("7"), "7"));
    Set(kData + 4, 0);
    int reads = 0;
    hooked.afterRead = [&] {
        ++reads;
        Set(kData, 11);
    };
    holds.Apply();
    EXPECT_EQ(Get(kData + 4), 7);
    EXPECT_EQ(Get(kData), 11);
    EXPECT_GE(reads, 1);
}

TEST_F(HoldSetTest, OverlappingHoldsWriteTheLaterOnesBytes) {
    ASSERT_TRUE(Add(kData + 1, "0x7F", kUInt8));
    ASSERT_TRUE(Add(kData, "0x01020304"));
    ASSERT_TRUE(Add(kData + 2, "0x55", kUInt8));
    process_.Poke(kData, ByteVector{0, 0, 0, 0});
    const std::vector<std::string> calls = Round();
    EXPECT_EQ(Count(calls, "WriteProcessMemory(0x100, 0x10000, 4) = 4"), 1u);
    EXPECT_EQ(process_.Peek(kData, 4), (ByteVector{0x04, 0x03, 0x55, 0x01}));
}

TEST_F(HoldSetTest, AHoldThatCannotBeWrittenIsReleasedAndTheOthersStay) {
    ASSERT_TRUE(Add(kData, "1"));
    ASSERT_TRUE(Add(kNext + 0x10, "2"));
    ASSERT_TRUE(Add(kData + 0x1FFC, "3"));  // the last word before kNext: one run with the next
    ASSERT_TRUE(Add(kNext, "4"));
    EXPECT_EQ(holds_.Apply(), 0u);

    process_.Protect(kNext, target::PAGE_READONLY);
    Set(kNext, 0);
    Set(kData, 0);
    EXPECT_EQ(holds_.Apply(), 2u);
    EXPECT_EQ(Held(), (std::vector<Address>{kData, kData + 0x1FFC})) << "in the order made";
    EXPECT_EQ(Get(kNext), 0) << "a read-only page is not written";
    EXPECT_EQ(Get(kData), 1);

    // Nothing is held on a page that cannot take the first write.
    EXPECT_FALSE(Add(kNext + 0x20, "5"));
    EXPECT_EQ(holds_.Holds().size(), 2u);
}

TEST_F(HoldSetTest, ABoundedHoldThatCannotBeReadIsReleased) {
    ASSERT_TRUE(Add(kNext + 0x10, ">= 1"));
    ASSERT_TRUE(Add(kData + 0x10, ">= 1"));
    process_.Protect(kNext, target::PAGE_NOACCESS);
    Set(kNext + 0x10, 0);
    EXPECT_EQ(holds_.Apply(), 1u);
    EXPECT_EQ(Held(), (std::vector<Address>{kData + 0x10}));
    EXPECT_EQ(Get(kNext + 0x10), 0);
}

TEST_F(HoldSetTest, APageThatFallsShortStillServesTheHoldsItCanRead) {
    // One piece over 11FF8..12001: once 12000 cannot be read the piece
    // falls short, and its holds are read one by one.
    ASSERT_TRUE(Add(kNext - 8, ">= 1"));
    ASSERT_TRUE(Add(kNext - 2, ">= 1"));
    process_.Protect(kNext, target::PAGE_NOACCESS);
    Set(kNext - 8, 0);
    const std::vector<std::string> calls = Round();
    EXPECT_EQ(Count(calls, "ReadScattered(0x100, 1 pieces, 10 bytes) = 0"), 1u);
    EXPECT_EQ(Count(calls, "ReadProcessMemory"), 2u);
    EXPECT_EQ(Held(), (std::vector<Address>{kNext - 8}));
    EXPECT_EQ(Get(kNext - 8), 1);
}

TEST_F(HoldSetTest, TheTargetEndingReleasesEveryHoldAndClosesTheHandle) {
    ASSERT_TRUE(Add(kData, "1"));
    ASSERT_TRUE(Add(kData + 8, ">= 1"));
    EXPECT_EQ(api_.OpenHandleCount(), 1u);
    api_.RemoveProcess(kPid);
    EXPECT_EQ(holds_.Apply(), 2u);
    EXPECT_TRUE(holds_.Empty());
    EXPECT_EQ(holds_.Target(), kNoProcess);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
    EXPECT_EQ(holds_.Apply(), 0u);
}

TEST_F(HoldSetTest, HoldsBelongToOneProcessAndReleaseOneByOne) {
    ASSERT_TRUE(Add(kData, "1"));
    ASSERT_TRUE(Add(kData + 4, "2"));
    ASSERT_TRUE(Add(kData + 8, "3"));
    const HoldSet::Id second = holds_.Holds()[1].id;
    EXPECT_TRUE(holds_.Release(second));
    EXPECT_FALSE(holds_.Release(second));
    EXPECT_EQ(Held(), (std::vector<Address>{kData, kData + 8}));
    Set(kData + 4, 0);
    holds_.Apply();
    EXPECT_EQ(Get(kData + 4), 0) << "released: no longer written";

    // A hold in another process replaces them.
    ASSERT_TRUE(holds_.Add(kOtherPid, kData, Rule("9"), "9"));
    EXPECT_EQ(holds_.Target(), kOtherPid);
    EXPECT_EQ(Held(), (std::vector<Address>{kData}));
    EXPECT_EQ(api_.OpenHandleCount(), 1u);
    Set(kData, 0);
    holds_.Apply();
    EXPECT_EQ(Get(kData), 0);
    EXPECT_EQ(api_.FindProcess(kOtherPid)->Peek(kData, 1), ByteVector{9});

    holds_.Release(holds_.Holds()[0].id);
    EXPECT_EQ(api_.OpenHandleCount(), 0u) << "nothing held, nothing open";
}

TEST_F(HoldSetTest, NothingIsHeldWhereTheTargetDoesNotOpen) {
    process_.SetRefuseOpen(true);
    EXPECT_FALSE(Add(kData, "1"));
    EXPECT_FALSE(holds_.Add(0, kData, Rule("1"), "1"));
    EXPECT_TRUE(holds_.Empty());
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

// A hold on a pointer entry writes where the pointer points at each round:
// the target moves its object, and the next round follows it.
TEST_F(HoldSetTest, AHoldThroughPointersWritesWherePointerPointsAtEachRound) {
    constexpr Address kBase = kData;             // holds a pointer to an object
    constexpr Address kFirst = kData + 0x100;    // the object, first here
    constexpr Address kSecond = kData + 0x1800;  // then here
    auto point = [&](Address object) {
        ByteVector bytes(8, 0);
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<std::uint8_t>(object >> (8 * i));
        }
        process_.Poke(kBase, bytes);
    };
    point(kFirst);
    AddressExpression where;
    where.number = kBase;
    where.levels = {0x10};  // [base]+10
    ASSERT_TRUE(holds_.Add(7, kPid, where, Rule("100"), "100"));
    EXPECT_EQ(Get(kFirst + 0x10), 100);

    point(kSecond);
    Set(kFirst + 0x10, 5);
    EXPECT_EQ(holds_.Apply(), 0u);
    EXPECT_EQ(Get(kSecond + 0x10), 100) << "the new place";
    EXPECT_EQ(Get(kFirst + 0x10), 5) << "never the stale one";
    ASSERT_EQ(holds_.Holds().size(), 1u);
    EXPECT_EQ(holds_.Holds()[0].address, kSecond + 0x10);

    // A null pointer for a while: nothing is written, the hold stays.
    point(0);
    Set(kSecond + 0x10, 6);
    EXPECT_EQ(holds_.Apply(), 0u);
    EXPECT_EQ(Get(kSecond + 0x10), 6);
    ASSERT_EQ(holds_.Holds().size(), 1u);
    EXPECT_EQ(holds_.Holds()[0].address, std::nullopt);
    point(kFirst);
    holds_.Apply();
    EXPECT_EQ(Get(kFirst + 0x10), 100) << "written again once it points somewhere";

    // The 32-bit view reads 4-byte pointers: the low half of the same word.
    holds_.SetView(target::ViewSpace(api_, ViewWidth::Bits32));
    Set(kFirst + 0x10, 0);
    holds_.Apply();
    EXPECT_EQ(Get(kFirst + 0x10), 100);
}

TEST_F(HoldSetTest, TheCallersIdReplacesItsHoldAndAutomaticIdsStayClearOfIt) {
    AddressExpression where;
    where.number = kData;
    where.plain = true;
    ASSERT_TRUE(holds_.Add(40, kPid, where, Rule("1"), "1"));
    where.number = kData + 4;
    ASSERT_TRUE(holds_.Add(40, kPid, where, Rule("2"), "2"));
    ASSERT_EQ(holds_.Holds().size(), 1u) << "replaced, not added";
    EXPECT_EQ(holds_.Holds()[0].typed, "2");
    EXPECT_EQ(Held(), (std::vector<Address>{kData + 4}));
    ASSERT_TRUE(Add(kData + 8, "3"));
    ASSERT_EQ(holds_.Holds().size(), 2u);
    EXPECT_GT(holds_.Holds()[1].id, 40u);
}

}  // namespace
}  // namespace kova::edit
