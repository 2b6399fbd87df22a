#include "core/hex_view.h"

#include <algorithm>
#include <array>

#include "core/codecs.h"

namespace kova {

namespace {

// What a row read short shows in place of its bytes.
constexpr std::string_view kUnreadableHex = "** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **";
static_assert(kUnreadableHex.size() == RowLayout::HexLength);

}  // namespace

std::string MakeRow(std::uint32_t address, std::span<const std::uint8_t> delivered) {
    std::string row(RowLayout::Length, ' ');
    row.replace(0, RowLayout::AddressDigits, ValueToHex(address, RowLayout::AddressDigits));
    if (delivered.size() == RowLayout::Bytes) {
        row.replace(RowLayout::HexColumn, RowLayout::HexLength, BytesToHex(delivered));
        row.replace(RowLayout::TextColumn, RowLayout::Bytes, BytesToText(delivered));
    } else {
        row.replace(RowLayout::HexColumn, RowLayout::HexLength, kUnreadableHex);
        row.replace(RowLayout::TextColumn, RowLayout::Bytes, RowLayout::Bytes, '*');
    }
    return row;
}

std::vector<std::string> BuildViewRows(const ViewReader& read, std::uint32_t viewAddress,
                                       std::int32_t byteCount) {
    std::vector<std::string> rows;
    if (byteCount <= 0) {
        return rows;
    }
    rows.reserve(static_cast<std::size_t>(byteCount / RowLayout::Bytes));
    std::array<std::uint8_t, RowLayout::Bytes> buffer{};
    for (std::int32_t offset = 0; offset < byteCount; offset += RowLayout::Bytes) {
        const std::uint32_t address = viewAddress + static_cast<std::uint32_t>(offset);
        const std::uint32_t got = std::min<std::uint32_t>(read(address, buffer), RowLayout::Bytes);
        rows.push_back(MakeRow(address, std::span(buffer.data(), got)));
    }
    return rows;
}

std::string JoinRows(const std::vector<std::string>& rows) {
    std::string text;
    text.reserve(rows.size() * RowLayout::Stride);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            text += "\r\n";
        }
        text += rows[i];
    }
    return text;
}

std::int32_t ViewByteCountFor(int clientHeight, int rowHeight) {
    return ((clientHeight - 6) / std::max(1, rowHeight)) * RowLayout::Bytes;
}

BarPositions BarsFor(std::uint32_t viewAddress) {
    return {static_cast<int>(viewAddress >> 18), static_cast<int>((viewAddress >> 4) & 0x3FFF)};
}

std::uint32_t AddressOfBars(int high, int low) {
    return (static_cast<std::uint32_t>(high) << 18) + (static_cast<std::uint32_t>(low) << 4);
}

int ProposedPosition(ScrollCode code, int position, int thumbPosition) {
    int proposal = position;
    switch (code) {
        case ScrollCode::LineUp:
            proposal = position - 1;
            break;
        case ScrollCode::LineDown:
            proposal = position + 1;
            break;
        case ScrollCode::PageUp:
            proposal = position - 16;
            break;
        case ScrollCode::PageDown:
            proposal = position + 16;
            break;
        case ScrollCode::ThumbReleased:
        case ScrollCode::ThumbDragged:
            proposal = thumbPosition;
            break;
        case ScrollCode::Top:
            proposal = 0;
            break;
        case ScrollCode::Bottom:
            proposal = BarMaximum;
            break;
        case ScrollCode::EndScroll:
            break;
    }
    return std::clamp(proposal, 0, BarMaximum);
}

ScrollOutcome LowBarScroll(std::uint32_t viewAddress, BarPositions bars, ScrollCode code,
                           int proposal) {
    std::uint32_t next = viewAddress;
    switch (code) {
        case ScrollCode::LineUp:
            next = viewAddress - RowLayout::Bytes;
            break;
        case ScrollCode::LineDown:
            next = viewAddress + RowLayout::Bytes;
            break;
        case ScrollCode::EndScroll:
            break;
        default:
            next = AddressOfBars(bars.high, proposal);
            break;
    }
    return {next, next != viewAddress};
}

ScrollOutcome HighBarScroll(std::uint32_t viewAddress, BarPositions bars, ScrollCode code,
                            int proposal) {
    if (code == ScrollCode::EndScroll) {
        return {viewAddress, false};
    }
    return {AddressOfBars(proposal, bars.low), true};
}

}  // namespace kova
