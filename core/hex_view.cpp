/*
 * Turns memory into rows of text and scroll bar events into view addresses. BuildViewRows reads
 * one row at a time through the caller's reader and hands what arrived to MakeRow, which fills a
 * blank row column by column. For scrolling, BarsFor splits an address into two bar positions,
 * ProposedPosition turns an event into a clamped position of one bar, and LowBarScroll or
 * HighBarScroll makes the next address from it. No state is kept between calls.
 */
#include "core/hex_view.h"

#include <algorithm>
#include <array>

#include "core/codecs.h"

namespace kova {

namespace {

// What a row read short shows in place of its bytes.
constexpr std::string_view kUnreadableHex = "** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **";
// MakeRow overwrites a field of exactly this length; a longer or shorter filler would shift the
// text column behind it.
static_assert(kUnreadableHex.size() == RowLayout::kHexLength);

}  // namespace

std::string MakeRow(const AddressSpace& space, Address address,
                    std::span<const std::uint8_t> delivered) {
    const RowLayout layout(space);
    const auto at = [](int column) { return static_cast<std::size_t>(column); };
    std::string row(at(layout.Length()), ' ');
    row.replace(0, at(layout.AddressDigits()), space.Hex(address));
    if (delivered.size() == RowLayout::kBytes) {
        row.replace(at(layout.HexColumn()), RowLayout::kHexLength, BytesToHex(delivered));
        row.replace(at(layout.TextColumn()), RowLayout::kBytes, BytesToText(delivered));
    } else {
        row.replace(at(layout.HexColumn()), RowLayout::kHexLength, kUnreadableHex);
        row.replace(at(layout.TextColumn()), RowLayout::kBytes, RowLayout::kBytes, '*');
    }
    return row;
}

std::vector<std::string> BuildViewRows(const ViewReader& read, const AddressSpace& space,
                                       Address viewAddress, std::int32_t byteCount) {
    std::vector<std::string> rows;
    if (byteCount <= 0) {
        return rows;
    }
    rows.reserve(static_cast<std::size_t>(byteCount / RowLayout::kBytes));
    std::array<std::uint8_t, RowLayout::kBytes> buffer{};
    for (std::int32_t offset = 0; offset < byteCount; offset += RowLayout::kBytes) {
        const Address address = space.Wrap(viewAddress + static_cast<Address>(offset));
        // The cap keeps the span inside buffer even if the reader reports more than a row. After a
        // short read buffer may still hold bytes of the row before, but MakeRow then shows
        // asterisks instead.
        const std::uint32_t got = std::min<std::uint32_t>(read(address, buffer), RowLayout::kBytes);
        rows.push_back(MakeRow(space, address, std::span(buffer.data(), got)));
    }
    return rows;
}

std::string JoinRows(const std::vector<std::string>& rows) {
    std::string text;
    text.reserve(rows.size() * (rows.empty() ? 0 : rows.front().size() + 1));
    for (const std::string& row : rows) {
        if (!text.empty()) {
            text += '\n';
        }
        text += row;
    }
    return text;
}

std::int32_t ViewByteCountFor(int clientHeight, int rowHeight) {
    // With a height of 326 and rows of 16 this gives 320 / 16 = 20 rows, so 320 bytes. A row
    // height of 0 counts as 1, which avoids dividing by zero; a height below 6 gives zero or less,
    // for which BuildViewRows makes no rows.
    return ((clientHeight - 6) / std::max(1, rowHeight)) * RowLayout::kBytes;
}

BarSpec HighBarOf(const AddressSpace& space) {
    const int maximum = static_cast<int>((space.End() >> kBlockShift) - 1);
    return {maximum, space.HighBarPageBlocks()};
}

BarPositions BarsFor(Address viewAddress) {
    // 0x12345678 gives high 0x48D and low 0x567. The lowest four bits have no place in either bar,
    // so AddressOfBars gives back 0x12345670.
    return {static_cast<int>(viewAddress >> kBlockShift),
            static_cast<int>((viewAddress >> 4) & static_cast<Address>(kLowBar.maximum))};
}

Address AddressOfBars(int high, int low) {
    // The casts come before the shifts because an int would overflow from high position 8192 on.
    return (static_cast<Address>(high) << kBlockShift) + (static_cast<Address>(low) << 4);
}

int ProposedPosition(const BarSpec& bar, ScrollCode code, int position, int thumbPosition) {
    // In 64 bits: a position near the top of the 64-bit view's high bar
    // plus a page must not overflow.
    std::int64_t proposal = position;
    switch (code) {
        case ScrollCode::LineUp:
            proposal = std::int64_t{position} - 1;
            break;
        case ScrollCode::LineDown:
            proposal = std::int64_t{position} + 1;
            break;
        case ScrollCode::PageUp:
            proposal = std::int64_t{position} - bar.pageStep;
            break;
        case ScrollCode::PageDown:
            proposal = std::int64_t{position} + bar.pageStep;
            break;
        case ScrollCode::ThumbReleased:
        case ScrollCode::ThumbDragged:
            proposal = thumbPosition;
            break;
        case ScrollCode::Top:
            proposal = 0;
            break;
        case ScrollCode::Bottom:
            proposal = bar.maximum;
            break;
        case ScrollCode::EndScroll:
            break;
    }
    // A page up from 5 by 16 proposes -11 and ends at 0.
    return static_cast<int>(std::clamp<std::int64_t>(proposal, 0, bar.maximum));
}

ScrollOutcome LowBarScroll(const AddressSpace& space, Address viewAddress, BarPositions bars,
                           ScrollCode code, int proposal) {
    Address next = viewAddress;
    switch (code) {
        case ScrollCode::LineUp:
            // Line steps work on the address itself, not on the bars, so they cross into the next
            // block and keep an offset within the row; proposal is not used.
            next = space.Wrap(viewAddress - RowLayout::kBytes);
            break;
        case ScrollCode::LineDown:
            next = space.Wrap(viewAddress + RowLayout::kBytes);
            break;
        case ScrollCode::EndScroll:
            break;
        default:
            // Built from bar positions, the address loses its lowest four bits, so an unaligned
            // view can move even when the bar stays where it was.
            next = AddressOfBars(bars.high, proposal);
            break;
    }
    return {next, next != viewAddress};
}

ScrollOutcome HighBarScroll(Address viewAddress, BarPositions bars, ScrollCode code, int proposal) {
    if (code == ScrollCode::EndScroll) {
        return {viewAddress, false};
    }
    return {AddressOfBars(proposal, bars.low), true};
}

}  // namespace kova
