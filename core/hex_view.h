// The text of the hex view and the encoding of its two scroll bars: pure
// functions, no widgets. Where each part of a row stands is RowLayout's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/row_layout.h"

namespace kova {

// The row text of 16 bytes read at address; a row whose read delivered fewer
// than 16 bytes shows asterisks in place of the bytes.
std::string MakeRow(std::uint32_t address, std::span<const std::uint8_t> delivered);

// Reads up to destination.size() bytes at address and gives the count
// delivered.
using ViewReader =
    std::function<std::uint32_t(std::uint32_t address, std::span<std::uint8_t> destination)>;

// The rows of a view of byteCount bytes from viewAddress, one 16-byte read a
// row, addresses wrapping past FFFFFFFF. No rows when byteCount <= 0.
std::vector<std::string> BuildViewRows(const ViewReader& read, std::uint32_t viewAddress,
                                       std::int32_t byteCount);

// The rows joined with CR LF, the whole text of the view.
std::string JoinRows(const std::vector<std::string>& rows);

// ((clientHeight - 6) div rowHeight) * 16, truncating toward zero.
std::int32_t ViewByteCountFor(int clientHeight, int rowHeight);

// The scroll bars: the high bar holds bits 31..18 of the view address, the
// low bar bits 17..4. Both run 0..16383.
inline constexpr int BarMaximum = 16383;

struct BarPositions {
    int high = 0;
    int low = 0;
};

BarPositions BarsFor(std::uint32_t viewAddress);
std::uint32_t AddressOfBars(int high, int low);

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

// The position a bar proposes for an event, clamped to 0..16383.
int ProposedPosition(ScrollCode code, int position, int thumbPosition);

struct ScrollOutcome {
    std::uint32_t viewAddress = 0;
    bool redraw = false;
};

// The low bar's line steps move the view by one row across blocks and around
// the address space; its other moves stay inside the high bar's block. It
// redraws only when the address changed.
ScrollOutcome LowBarScroll(std::uint32_t viewAddress, BarPositions bars, ScrollCode code,
                           int proposal);

// The high bar picks the block and keeps the low bar's row; it redraws after
// every event but the end of scrolling.
ScrollOutcome HighBarScroll(std::uint32_t viewAddress, BarPositions bars, ScrollCode code,
                            int proposal);

}  // namespace kova
