// The text of the hex view and the encoding of its two scroll bars: pure
// functions, no widgets. Where each part of a row stands is RowLayout's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/address_space.h"
#include "core/row_layout.h"

namespace kova {

// The row text of 16 bytes read at address, the address in the space's
// digits; a row whose read delivered fewer than 16 bytes shows asterisks in
// place of the bytes.
std::string MakeRow(const AddressSpace& space, Address address,
                    std::span<const std::uint8_t> delivered);

// Reads up to destination.size() bytes at address and gives the count
// delivered.
using ViewReader =
    std::function<std::uint32_t(Address address, std::span<std::uint8_t> destination)>;

// The rows of a view of byteCount bytes from viewAddress, one 16-byte read a
// row, addresses wrapping at the end of the space. No rows when
// byteCount <= 0.
std::vector<std::string> BuildViewRows(const ViewReader& read, const AddressSpace& space,
                                       Address viewAddress, std::int32_t byteCount);

// The whole text of the view: the rows, one a line.
std::string JoinRows(const std::vector<std::string>& rows);

// ((clientHeight - 6) div rowHeight) * 16, truncating toward zero.
std::int32_t ViewByteCountFor(int clientHeight, int rowHeight);

// The scroll bars: the high bar picks a block of 256 KiB (bits 31..18 of the
// view address in the 32-bit view, 47..18 in the 64-bit one), the low bar a
// row of 16 bytes within it (bits 17..4). A bar runs from 0 to its maximum
// and moves by one position a line and by its page step a page.
struct BarSpec {
    int maximum = 0;
    int pageStep = 0;

    bool operator==(const BarSpec&) const = default;
};

inline constexpr int kBlockShift = 18;
inline constexpr BarSpec kLowBar{0x3FFF, 16};

// 16383 positions paged by 16 in the 32-bit view; 2^30 positions paged by
// 16384 (4 GiB) in the 64-bit one.
BarSpec HighBarOf(const AddressSpace& space);

struct BarPositions {
    int high = 0;
    int low = 0;
};

BarPositions BarsFor(Address viewAddress);
Address AddressOfBars(int high, int low);

// The nine events a bar delivers, with the codes the handlers know them by.
enum class ScrollCode {
    LineUp = 0,
    LineDown = 1,
    PageUp = 2,
    PageDown = 3,
    ThumbReleased = 4,
    ThumbDragged = 5,
    Top = 6,
    Bottom = 7,
    EndScroll = 8,
};

// The position a bar proposes for an event, clamped to 0..its maximum.
int ProposedPosition(const BarSpec& bar, ScrollCode code, int position, int thumbPosition);

struct ScrollOutcome {
    Address viewAddress = 0;
    bool redraw = false;
};

// The low bar's line steps move the view by one row across blocks and around
// the address space; its other moves stay inside the high bar's block. It
// redraws only when the address changed.
ScrollOutcome LowBarScroll(const AddressSpace& space, Address viewAddress, BarPositions bars,
                           ScrollCode code, int proposal);

// The high bar picks the block and keeps the low bar's row; it redraws after
// every event but the end of scrolling.
ScrollOutcome HighBarScroll(Address viewAddress, BarPositions bars, ScrollCode code, int proposal);

}  // namespace kova
