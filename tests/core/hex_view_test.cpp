// Row text, view size and the scroll-bar encoding, without widgets.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "core/hex_view.h"

namespace kova {
namespace {

// The two addresses in braces do not bound what a view can show: tests below build rows at 0 and
// at 0xFFFFFFF0, outside this range. A view wraps at 2^32 here and at 2^48 in the 64-bit space.
constexpr AddressSpace k32(ViewWidth::Bits32, {0x10000, 0xFFFFDFFF});
constexpr AddressSpace k64(ViewWidth::Bits64, {0x10000, 0x7FFFFFFFEFFF});
constexpr RowLayout kLayout(k32);

TEST(HexViewRow, ReadableRowHasTheColumnsTheClickMappingCountsOn) {
    std::vector<std::uint8_t> bytes = {0x41, 0x00, 0x42, 0x7F, 0x80, 0xFF, 0xA5, 0x20,
                                       0x30, 0x31, 0x0A, 0x0D, 0x7E, 0x1F, 0xFE, 0x5C};
    const std::string row = MakeRow(k32, 0x7FFE0010, bytes);
    // 8 address digits, 2 spaces, 47 columns of hex (16 pairs and 15 gaps), 2 spaces, 16
    // characters and a closing space make 76.
    ASSERT_EQ(row.size(), 76u);
    EXPECT_EQ(row.substr(0, 10), "7FFE0010  ");
    EXPECT_EQ(row.substr(10, 47), "41 00 42 7F 80 FF A5 20 30 31 0A 0D 7E 1F FE 5C");
    EXPECT_EQ(row.substr(57, 2), "  ");
    // 0xA5 stands in for 00, 0A, 0D, 1F, 7F and FF, while 80 and FE pass through unchanged. A byte
    // that really is A5 therefore looks the same as a replaced one. The literal is split after the
    // first \xA5 because a hex escape takes in as many hex digits as follow, and the B would
    // become part of it.
    EXPECT_EQ(row.substr(59, 16),
              "A\xA5"
              "B\xA5\x80\xA5\xA5 01\xA5\xA5~\xA5\xFE\\");
    EXPECT_EQ(row[75], ' ');
    for (int i = 0; i < 16; ++i) {  // byte i sits at columns 10+3i and 59+i
        SCOPED_TRACE(i);
        const char hi = "0123456789ABCDEF"[bytes[i] >> 4];
        EXPECT_EQ(row[10 + 3 * i], hi);
    }
}

// The drawing and the click read the one layout: each byte is found where
// it is drawn, in both parts of the row, and nothing else is a byte.
TEST(RowLayout, EachByteIsFoundWhereItIsDrawn) {
    // The sixteen values all differ, and each is a printable character, so a byte drawn in the
    // wrong place cannot pass for its neighbour in either part.
    std::vector<std::uint8_t> bytes;
    for (int b = 0; b < RowLayout::kBytes; ++b) {
        bytes.push_back(static_cast<std::uint8_t>(0x41 + b));  // 'A'..'P', one hex pair each
    }
    // Both widths are tried because the address takes 8 digits in one and 12 in the other, which
    // moves every later column by four.
    for (const AddressSpace& space : {k32, k64}) {
        SCOPED_TRACE(space.Digits());
        const RowLayout layout(space);
        const std::string row = MakeRow(space, 0x00400000, bytes);
        ASSERT_EQ(row.size(), static_cast<std::size_t>(layout.Length()));
        std::map<int, RowLayout::Cell> drawn;
        for (int b = 0; b < RowLayout::kBytes; ++b) {
            SCOPED_TRACE(b);
            const int hex = layout.HexColumnOf(b);
            const int text = layout.TextColumnOf(b);
            EXPECT_EQ(row.substr(static_cast<std::size_t>(hex), 2), ValueToHex(bytes[b], 2));
            EXPECT_EQ(row[static_cast<std::size_t>(text)], static_cast<char>(bytes[b]));
            // The space after a pair counts as part of its byte. For byte 15 of a 32-bit row that
            // means columns 55, 56 and 57, so column 57 still finds the byte and column 58, the
            // second separator, finds nothing.
            for (const int column : {hex, hex + 1, hex + 2}) {
                drawn[column] = {RowLayout::Part::Hex, b};
            }
            drawn[text] = {RowLayout::Part::Text, b};
        }
        // Going four columns past the end checks that a click to the right of the text finds no
        // byte. The address digits, the second separator column and the closing space are covered
        // on the way, since none of them was entered in the map.
        for (int column = 0; column < layout.Length() + 4; ++column) {
            SCOPED_TRACE(column);
            const auto found = drawn.find(column);
            EXPECT_EQ(layout.CellAt(column),
                      found == drawn.end() ? std::nullopt : std::optional(found->second));
        }
    }
}

TEST(HexViewRow, The64BitViewWritesTwelveDigitsInARowOf80) {
    std::vector<std::uint8_t> bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x30 + i);
    }
    EXPECT_EQ(MakeRow(k64, 0x7FFFF7FC1230, bytes),
              "7FFFF7FC1230  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>? ");
    // Three bytes out of sixteen are not shown as a partial row: the whole row turns to stars. The
    // address is still padded with zeros to twelve digits.
    EXPECT_EQ(MakeRow(k64, 0x100000000, std::span(bytes.data(), 3)),
              "000100000000  ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **  **************** ");
}

TEST(HexViewRow, ShortReadsGiveTheUnreadableRow) {
    const std::string expected =
        "FFFFFFF0  ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **  **************** ";
    const std::vector<std::uint8_t> fifteen(15, 0x11);
    // From nothing delivered to one byte short, the outcome is the same row. It keeps the length
    // of a readable one, so the column positions still hold for it.
    for (std::size_t delivered : {0u, 1u, 8u, 15u}) {
        SCOPED_TRACE(delivered);
        const std::string row = MakeRow(k32, 0xFFFFFFF0, std::span(fifteen.data(), delivered));
        EXPECT_EQ(row, expected);
        EXPECT_EQ(row.size(), 76u);
    }
}

// A target of 16-byte rows; rows in `unreadable` deliver `partial` bytes.
struct FakeMemory {
    std::map<Address, std::uint32_t> unreadable;  // row address -> bytes delivered
    // Filled in call order, so a test can check which rows were asked for, how often and in what
    // sequence.
    std::vector<Address> reads;

    std::uint32_t operator()(Address address, std::span<std::uint8_t> out) {
        reads.push_back(address);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The value is the low byte of the byte's own address, which lets a test tell from the
            // text which row was read: the row at 0x1020 starts with 20 21.
            out[i] = static_cast<std::uint8_t>(address + i);
        }
        const auto it = unreadable.find(address);
        // The buffer has been filled completely even when fewer bytes are reported, so the
        // returned count is the one sign that a row is unreadable. Code that ignored the count
        // would show believable bytes and fail the test.
        return it == unreadable.end() ? static_cast<std::uint32_t>(out.size()) : it->second;
    }
};

TEST(HexViewRows, OneReadARowWrappingPastTheTop) {
    FakeMemory memory;
    // std::ref passes the object itself; if the callable were copied, the reads would be recorded
    // in the copy and this list would stay empty. 240 bytes are 15 rows: eight up to 0xFFFFFFF0,
    // then seven from 0.
    const auto rows = BuildViewRows(std::ref(memory), k32, 0xFFFFFF80, 15 * 16);
    ASSERT_EQ(rows.size(), 15u);
    const std::vector<Address> expected = {0xFFFFFF80, 0xFFFFFF90, 0xFFFFFFA0, 0xFFFFFFB0,
                                           0xFFFFFFC0, 0xFFFFFFD0, 0xFFFFFFE0, 0xFFFFFFF0,
                                           0x00000000, 0x00000010, 0x00000020, 0x00000030,
                                           0x00000040, 0x00000050, 0x00000060};
    EXPECT_EQ(memory.reads, expected);
    EXPECT_EQ(rows[7].substr(0, 8), "FFFFFFF0");
    EXPECT_EQ(rows[8].substr(0, 8), "00000000");
}

TEST(HexViewRows, The64BitViewRunsOnPast4GiBAndWrapsAt2To48) {
    FakeMemory memory;
    // The same start in the 32-bit view would wrap to 0 after one row. Here the second row is
    // 0x100000000.
    auto rows = BuildViewRows(std::ref(memory), k64, 0xFFFFFFF0, 3 * 16);
    EXPECT_EQ(memory.reads, (std::vector<Address>{0xFFFFFFF0, 0x100000000, 0x100000010}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].substr(0, 14), "000100000000  ");
    // The list has to be emptied first, or the three reads above would be counted with the next
    // two.
    memory.reads.clear();
    // This is the last row below 2^48. Adding 16 gives 0x1000000000000, which wraps to 0.
    rows = BuildViewRows(std::ref(memory), k64, 0xFFFFFFFFFFF0, 2 * 16);
    EXPECT_EQ(memory.reads, (std::vector<Address>{0xFFFFFFFFFFF0, 0}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].substr(0, 12), "000000000000");
}

TEST(HexViewRows, AnUnreadableRowBetweenReadableOnes) {
    FakeMemory memory;
    memory.unreadable[0x1010] = 8;  // a read that runs into a no-access page
    const auto rows = BuildViewRows(std::ref(memory), k32, 0x1000, 48);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].substr(10, 5), "00 01");
    // The eight bytes that did arrive are dropped, and the row after this one is still read: one
    // unreadable row does not end the view.
    EXPECT_NE(rows[1].find("** **"), std::string::npos);
    EXPECT_EQ(rows[2].substr(10, 5), "20 21");
}

TEST(HexViewRows, NoRowsForAViewOfNoBytes) {
    FakeMemory memory;
    EXPECT_TRUE(BuildViewRows(std::ref(memory), k32, 0, 0).empty());
    // A negative size counts as empty. Were it converted to an unsigned number first, it would ask
    // for an enormous view.
    EXPECT_TRUE(BuildViewRows(std::ref(memory), k32, 0, -16).empty());
    EXPECT_TRUE(memory.reads.empty());
}

TEST(HexViewRows, JoinedOneALine) {
    // Line breaks go between rows, with none after the last, and a row shorter than the usual 76
    // characters is joined as it is.
    EXPECT_EQ(JoinRows({std::string(76, 'a'), std::string(76, 'b'), "c"}),
              std::string(76, 'a') + "\n" + std::string(76, 'b') + "\nc");
    EXPECT_EQ(JoinRows({"a"}), "a");
    EXPECT_EQ(JoinRows({}), "");
}

TEST(HexViewSize, RowsThatFitTheClientHeight) {
    struct Case {
        int height, rowHeight;
        std::int32_t bytes;
    };
    // The results match (height - 6) / row height, rounded down, times 16 bytes. 213 leaves 207,
    // which holds 15 rows of 13 and gives 240; one more pixel completes the sixteenth row and
    // gives 256. A height below 6 gives 0 and no negative count. A row height of 0 is taken as 1,
    // so 100 leaves 94 rows, or 1504 bytes, and nothing is divided by zero.
    for (const Case& c : {Case{213, 13, 240}, Case{214, 13, 256}, Case{19, 13, 16}, Case{18, 13, 0},
                          Case{6, 13, 0}, Case{0, 13, 0}, Case{100, 0, 1504}}) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(ViewByteCountFor(c.height, c.rowHeight), c.bytes);
    }
}

TEST(ScrollBars, EncodeTheAddressInTwoFourteenBitHalves) {
    struct Case {
        Address address;
        int high, low;
    };
    // The lowest four bits are the place within a row and go into neither bar. The next 14 bits
    // are the low bar, a row within a block of 0x40000 bytes, and the bits above are the high bar,
    // the block. 0x7FFE0000 is block 8191 (0x7FFC0000) with 0x20000 left over, which is row 8192.
    for (const Case& c : {Case{0x5A0, 0, 0x5A}, Case{0x7FFE0000, 8191, 8192},
                          Case{0xFFFFFFF0, 16383, 16383}, Case{0x00040000, 1, 0},
                          // The 64-bit view's high bar: 30 bits of blocks.
                          Case{0x100000000, 16384, 0}, Case{0x7FFFFFFFEFF0, 0x1FFFFFFF, 0x3EFF},
                          Case{0xFFFFFFFFFFF0, 0x3FFFFFFF, 16383}}) {
        SCOPED_TRACE(c.address);
        const BarPositions bars = BarsFor(c.address);
        EXPECT_EQ(bars.high, c.high);
        EXPECT_EQ(bars.low, c.low);
        // The way back is exact because every address here is a multiple of 16; the bars have no
        // room for the last four bits.
        EXPECT_EQ(AddressOfBars(c.high, c.low), c.address);
    }
}

TEST(ScrollBars, ProposalsAreClamped) {
    const BarSpec high32 = HighBarOf(k32);
    // 14 bits of block, 14 of row and 4 within the row make 32, so both bars run from 0 to 16383
    // in this view.
    EXPECT_EQ(high32, kLowBar);
    for (const BarSpec& bar : {kLowBar, high32}) {
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::LineUp, 0, 0), 0);
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::LineDown, 16383, 0), 16383);
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::PageDown, 16380, 0), 16383);
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::PageUp, 5, 0), 0);
        // A thumb event goes where the thumb is and takes no account of the current position,
        // while the other codes ignore the thumb argument.
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::ThumbDragged, 5, 700), 700);
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::Top, 99, 0), 0);
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::Bottom, 99, 0), 16383);
        EXPECT_EQ(ProposedPosition(bar, ScrollCode::EndScroll, 99, 0), 99);
    }
    // The 64-bit view's high bar: 2^30 positions, a page of 16384 blocks (4 GiB).
    const BarSpec high64 = HighBarOf(k64);
    // Here the high bar has 30 bits, since 30 + 14 + 4 make the 48 bits of the address.
    EXPECT_EQ(high64, (BarSpec{0x3FFFFFFF, 16384}));
    EXPECT_EQ(ProposedPosition(high64, ScrollCode::PageDown, 1, 0), 16385);
    EXPECT_EQ(ProposedPosition(high64, ScrollCode::PageDown, 0x3FFFFFF0, 0), 0x3FFFFFFF);
    // One position short of a full page: 16383 - 16384 is -1, which is held at 0.
    EXPECT_EQ(ProposedPosition(high64, ScrollCode::PageUp, 16383, 0), 0);
    EXPECT_EQ(ProposedPosition(high64, ScrollCode::Bottom, 7, 0), 0x3FFFFFFF);
    EXPECT_EQ(ProposedPosition(high64, ScrollCode::LineDown, 0x3FFFFFFF, 0), 0x3FFFFFFF);
    // The thumb position needs far more than 16 bits here and must arrive whole.
    EXPECT_EQ(ProposedPosition(high64, ScrollCode::ThumbReleased, 0, 0x20000000), 0x20000000);
}

struct ScrollCase {
    const char* name;
    bool lowBar;
    // The address at the top of the view before the event; both bar positions are derived from it.
    Address view;
    ScrollCode code;
    int thumb;  // for thumb events
    Address expected;
    bool redraw;
};

// Each case takes the whole path of a scroll event: the address is split into bar positions, the
// moved bar's position and the code give a clamped proposal, and the proposal gives the new
// address and whether to redraw.
void ExpectScrolls(const AddressSpace& space, std::span<const ScrollCase> cases) {
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BarPositions bars = BarsFor(c.view);
        const int position = c.lowBar ? bars.low : bars.high;
        const int proposal =
            ProposedPosition(c.lowBar ? kLowBar : HighBarOf(space), c.code, position, c.thumb);
        // The proposal alone cannot express a line step past the end of the low bar: at 0 a line
        // up proposes 0 again, yet the view must move to the row before. The low bar therefore
        // also needs the code and the space, whose size decides where the view wraps.
        const ScrollOutcome outcome = c.lowBar ? LowBarScroll(space, c.view, bars, c.code, proposal)
                                               : HighBarScroll(c.view, bars, c.code, proposal);
        EXPECT_EQ(outcome.viewAddress, c.expected);
        EXPECT_EQ(outcome.redraw, c.redraw);
    }
}

TEST(ScrollBars, EveryEventOfBothBars) {
    // Lines on the low bar cross block boundaries, but pages and thumb moves stay inside the
    // block: a page down from 0x0003FFC0 stops at 0x0003FFF0. The high bar changes the block and
    // keeps the row, so a page of 16 blocks moves 0x400000 bytes. Where nothing moves the bars
    // differ: a low page up at the first row asks for no redraw, while a high line up at 0 does.
    const ScrollCase cases[] = {
        {"low line up at 0 wraps to the top row", true, 0x0, ScrollCode::LineUp, 0, 0xFFFFFFF0,
         true},
        {"low line down crosses into the next block", true, 0x0003FFF0, ScrollCode::LineDown, 0,
         0x00040000, true},
        {"low line down at the last row wraps to 0", true, 0xFFFFFFF0, ScrollCode::LineDown, 0, 0x0,
         true},
        {"low page down near a block's end stops at its last row", true, 0x0003FFC0,
         ScrollCode::PageDown, 0, 0x0003FFF0, true},
        {"low page up near a block's start stops at its first row", true, 0x00040020,
         ScrollCode::PageUp, 0, 0x00040000, true},
        {"low page up at a block's first row changes nothing", true, 0x00040000, ScrollCode::PageUp,
         0, 0x00040000, false},
        {"low thumb stays in the block", true, 0x00040000, ScrollCode::ThumbDragged, 0x10,
         0x00040100, true},
        {"low thumb released", true, 0x00040000, ScrollCode::ThumbReleased, 0x3FFF, 0x0007FFF0,
         true},
        {"low top", true, 0x0004FF00, ScrollCode::Top, 0, 0x00040000, true},
        {"low bottom", true, 0x00040000, ScrollCode::Bottom, 0, 0x0007FFF0, true},
        {"low end of scrolling", true, 0x00040000, ScrollCode::EndScroll, 0, 0x00040000, false},
        {"high line down keeps the row", false, 0x00000120, ScrollCode::LineDown, 0, 0x00040120,
         true},
        {"high line up at 0 stays and still redraws", false, 0x00000120, ScrollCode::LineUp, 0,
         0x00000120, true},
        {"high page down", false, 0x0, ScrollCode::PageDown, 0, 0x00400000, true},
        {"high bottom with the low bar at 0", false, 0x0, ScrollCode::Bottom, 0, 0xFFFC0000, true},
        {"high thumb", false, 0x10, ScrollCode::ThumbDragged, 0x1FFF, 0x7FFC0010, true},
        {"high end of scrolling never redraws", false, 0x10, ScrollCode::EndScroll, 0, 0x10, false},
    };
    ExpectScrolls(k32, cases);
}

TEST(ScrollBars, EveryEventOfBothBarsInThe64BitView) {
    // A high page is 16384 blocks of 0x40000 bytes, or 0x100000000, which takes 0x555555540010 to
    // 0x555655540010. The low bar must carry into address bits above 32: a line down from
    // 0xFFFFFFF0 gives 0x100000000, not 0.
    const ScrollCase cases[] = {
        {"low line up at 0 wraps to the last row of 2^48", true, 0x0, ScrollCode::LineUp, 0,
         0xFFFFFFFFFFF0, true},
        {"low line down at the last row wraps to 0", true, 0xFFFFFFFFFFF0, ScrollCode::LineDown, 0,
         0x0, true},
        {"low line down crosses 4 GiB instead of wrapping", true, 0xFFFFFFF0, ScrollCode::LineDown,
         0, 0x100000000, true},
        {"low line up crosses a block boundary above 4 GiB", true, 0x555555580000,
         ScrollCode::LineUp, 0, 0x55555557FFF0, true},
        {"low page down stops at the block's last row", true, 0x7FFFF7FFFFC0, ScrollCode::PageDown,
         0, 0x7FFFF7FFFFF0, true},
        {"low thumb stays in a high block", true, 0x555555540000, ScrollCode::ThumbDragged, 0x10,
         0x555555540100, true},
        {"low bottom", true, 0x555555540000, ScrollCode::Bottom, 0, 0x55555557FFF0, true},
        {"high line down keeps the row", false, 0xFFFC0120, ScrollCode::LineDown, 0, 0x100000120,
         true},
        {"high page down moves 4 GiB", false, 0x555555540010, ScrollCode::PageDown, 0,
         0x555655540010, true},
        {"high page up at the bottom of the space stops at 0", false, 0x80000000,
         ScrollCode::PageUp, 0, 0x0, true},
        {"high bottom with the low bar at 0", false, 0x0, ScrollCode::Bottom, 0, 0xFFFFFFFC0000,
         true},
        {"high top", false, 0x7FFFF7FC0010, ScrollCode::Top, 0, 0x10, true},
        {"high thumb", false, 0x10, ScrollCode::ThumbReleased, 0x1FFFFFFF, 0x7FFFFFFC0010, true},
        {"high end of scrolling never redraws", false, 0x555555540010, ScrollCode::EndScroll, 0,
         0x555555540010, false},
    };
    ExpectScrolls(k64, cases);
}

}  // namespace
}  // namespace kova
