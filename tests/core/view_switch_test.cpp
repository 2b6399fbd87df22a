// Switching between the two views, without a window or a process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/view_switch.h"

namespace kova {
namespace {

constexpr AddressBounds kNarrowBounds{0x10000, 0xFFFFDFFF};
constexpr AddressBounds kWideBounds{0x10000, 0x7FFFFFFFEFFF};

ProgramState StateIn(ViewWidth width) {
    ProgramState state;
    state.Views = {AddressSpace(ViewWidth::Bits32, kNarrowBounds),
                   AddressSpace(ViewWidth::Bits64, kWideBounds)};
    state.Space = state.Views.Of(width);
    return state;
}

struct SwitchCase {
    std::string name;
    ViewWidth from;
    ViewWidth to;
    Address viewAddress;
    AddressRange range;
    // Expected afterwards:
    bool changed;
    Address viewAddressAfter;
    AddressRange rangeAfter;
};

class ViewSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ViewSwitchTest, SetsRangeAndViewAddressForTheNewView) {
    const SwitchCase& c = GetParam();
    ProgramState state = StateIn(c.from);
    state.ViewAddress = c.viewAddress;
    state.SearchRange = c.range;
    state.PatternLength = 3;

    EXPECT_EQ(SwitchView(state, c.to), c.changed);

    EXPECT_EQ(state.Space, state.Views.Of(c.to));
    EXPECT_EQ(state.ViewAddress, c.viewAddressAfter);
    EXPECT_EQ(state.SearchRange, c.rangeAfter);
    EXPECT_EQ(state.PatternLength, 3) << "the pattern belongs to no view";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ViewSwitchTest,
    ::testing::Values(SwitchCase{"WideningKeepsEverythingTheWideViewNamesAndInitialisesTheRange",
                                 ViewWidth::Bits32,
                                 ViewWidth::Bits64,
                                 0x10001000,
                                 {0x1000, 0x1FFF},
                                 true,
                                 0x10001000,
                                 {0x10000, 0x7FFFFFFFEFFF}},
                      SwitchCase{"NarrowingInitialisesTheRangeAndKeepsAViewAddressBelow4GiB",
                                 ViewWidth::Bits64,
                                 ViewWidth::Bits32,
                                 0x10001000,
                                 {0x4B4F56410000, 0x4B4F56410FFF},
                                 true,
                                 0x10001000,
                                 {0x10000, 0xFFFFDFFF}},
                      SwitchCase{"NarrowingFromAViewAddressAbove4GiBGoesToTheLowestAddress",
                                 ViewWidth::Bits64,
                                 ViewWidth::Bits32,
                                 0x4B4F56410000,
                                 {0x10000, 0x7FFFFFFFEFFF},
                                 true,
                                 0x10000,
                                 {0x10000, 0xFFFFDFFF}},
                      SwitchCase{"TheLastRowOfThe32BitSpaceStaysInTheNarrowView",
                                 ViewWidth::Bits64,
                                 ViewWidth::Bits32,
                                 0xFFFFFFF0,
                                 {0x10000, 0x7FFFFFFFEFFF},
                                 true,
                                 0xFFFFFFF0,
                                 {0x10000, 0xFFFFDFFF}},
                      SwitchCase{"TheFirstRowAbove4GiBDoesNot",
                                 ViewWidth::Bits64,
                                 ViewWidth::Bits32,
                                 0x100000000,
                                 {0x10000, 0x7FFFFFFFEFFF},
                                 true,
                                 0x10000,
                                 {0x10000, 0xFFFFDFFF}},
                      SwitchCase{"SwitchingToTheViewThatIsOnChangesNothing",
                                 ViewWidth::Bits64,
                                 ViewWidth::Bits64,
                                 0x4B4F56410000,
                                 {0x2000, 0x1000},
                                 false,
                                 0x4B4F56410000,
                                 {0x2000, 0x1000}},
                      SwitchCase{"NorInTheNarrowView",
                                 ViewWidth::Bits32,
                                 ViewWidth::Bits32,
                                 0x5A0,
                                 {0x1000, 0x1FFF},
                                 false,
                                 0x5A0,
                                 {0x1000, 0x1FFF}}),
    [](const auto& param) { return param.param.name; });

TEST(ViewSwitch, ThereAndBackKeepsWhatTheNarrowViewNames) {
    ProgramState state = StateIn(ViewWidth::Bits32);
    state.ViewAddress = 0x10001000;
    ASSERT_TRUE(SwitchView(state, ViewWidth::Bits64));
    ASSERT_TRUE(SwitchView(state, ViewWidth::Bits32));
    EXPECT_EQ(state.ViewAddress, 0x10001000u);
    EXPECT_EQ(state.SearchRange, (AddressRange{0x10000, 0xFFFFDFFF}));
}

}  // namespace
}  // namespace kova
