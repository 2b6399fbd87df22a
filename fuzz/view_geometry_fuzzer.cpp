// The hex view's rows, the click-to-edit geometry over them and the two
// scroll bars' encoding, on views filled by a reader that delivers what the
// input says (short reads, failed reads and over-long counts included), in
// the 32-bit view or the 64-bit one.
//
// The input's last byte picks the view (odd: 64-bit); the rest is read the
// same way in either view, the addresses ranging over the view's space.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/address_space.h"
#include "core/codecs.h"
#include "core/hex_view.h"
#include "edit/click_mapping.h"
#include "fuzz/fuzz_check.h"

namespace {

using kova::Address;

constexpr int kRowBytes = kova::RowLayout::kBytes;

// The view's geometry worked out from its address digits alone, to hold
// RowLayout to: the address and two blanks, 16 hex cells of three less the
// last blank, two blanks, 16 characters, one blank.
struct Geometry {
    kova::AddressSpace space;
    Address end = 0;
    int digits = 0;
    int hexColumn = 0;
    int textColumn = 0;
    int length = 0;
};

Geometry GeometryOf(kova::ViewWidth width) {
    const bool wide = width == kova::ViewWidth::Bits64;
    // The bounds play no part in the view's geometry; these are the usual ones.
    const kova::AddressSpace space(
        width,
        kova::AddressBounds{0x10000, wide ? Address{0x7FFF'FFFF'EFFF} : Address{0xFFFF'DFFF}});
    Geometry g{space};
    g.end = Address{1} << (wide ? 48 : 32);
    g.digits = wide ? 12 : 8;
    g.hexColumn = g.digits + 2;
    g.textColumn = g.hexColumn + 3 * kRowBytes - 1 + 2;
    g.length = g.textColumn + kRowBytes + 1;
    return g;
}

void CheckLayout(const Geometry& g) {
    const kova::AddressSpace& space = g.space;
    KOVA_FUZZ_CHECK(space.End() == g.end && space.Digits() == g.digits);
    KOVA_FUZZ_CHECK(g.length == (g.digits == 8 ? 76 : 80));
    const kova::RowLayout layout(space);
    KOVA_FUZZ_CHECK(layout.AddressDigits() == g.digits);
    KOVA_FUZZ_CHECK(layout.HexColumn() == g.hexColumn && layout.TextColumn() == g.textColumn);
    KOVA_FUZZ_CHECK(layout.Length() == g.length);
    KOVA_FUZZ_CHECK(kova::RowLayout(g.digits).Length() == g.length);
}

struct ViewRow {
    Address address = 0;
    std::vector<std::uint8_t> bytes;  // 16 when the row's read delivered them all
};

void CheckRow(const Geometry& g, const std::string& row, const ViewRow& expected) {
    const auto at = [](int column) { return static_cast<std::size_t>(column); };
    KOVA_FUZZ_CHECK(row.size() == at(g.length));
    // Every address a row shows is one the view can name, in exactly its digits.
    KOVA_FUZZ_CHECK(expected.address < g.end);
    const std::string address = kova::ValueToHex(expected.address, g.digits);
    KOVA_FUZZ_CHECK(address.size() == at(g.digits));
    KOVA_FUZZ_CHECK(row.substr(0, at(g.hexColumn)) == address + "  ");
    const std::string hex = row.substr(at(g.hexColumn), 47);
    const std::string text = row.substr(at(g.textColumn), kRowBytes);
    KOVA_FUZZ_CHECK(row.substr(at(g.textColumn - 2), 2) == "  " && row.back() == ' ');
    if (expected.bytes.size() == kRowBytes) {
        KOVA_FUZZ_CHECK(hex == kova::BytesToHex(expected.bytes));
        KOVA_FUZZ_CHECK(text == kova::BytesToText(expected.bytes));
    } else {
        KOVA_FUZZ_CHECK(text == std::string(kRowBytes, '*'));
        for (int i = 0; i < kRowBytes; ++i) {
            KOVA_FUZZ_CHECK(hex.substr(static_cast<std::size_t>(3 * i), 2) == "**");
        }
    }
}

// The view's rows read through a reader that takes its results from input.
std::vector<ViewRow> BuildView(FuzzedDataProvider& input, const Geometry& g, Address viewAddress,
                               std::int32_t byteCount, std::vector<std::string>& rows) {
    std::vector<ViewRow> expected;
    const kova::ViewReader read = [&](Address address, std::span<std::uint8_t> destination) {
        const Address row = expected.size();
        // One row after another, round the end of the space.
        KOVA_FUZZ_CHECK(address == (viewAddress + row * kRowBytes) % g.end);
        KOVA_FUZZ_CHECK(destination.size() == kRowBytes);
        // Mostly whole rows; sometimes fewer bytes, or a count larger than
        // the room (the view must not trust it past the row).
        std::uint32_t delivered = kRowBytes;
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 1:
                delivered = input.ConsumeIntegralInRange<std::uint32_t>(0, kRowBytes - 1);
                break;
            case 2:
                delivered = input.ConsumeIntegral<std::uint32_t>();
                break;
            default:
                break;
        }
        const std::size_t written = std::min<std::size_t>(delivered, destination.size());
        const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(written);
        std::copy(bytes.begin(), bytes.end(), destination.begin());
        std::fill(destination.begin() + static_cast<std::ptrdiff_t>(bytes.size()),
                  destination.begin() + static_cast<std::ptrdiff_t>(written), std::uint8_t{0});
        ViewRow shown{address, {}};
        if (written == kRowBytes) {
            shown.bytes.assign(destination.begin(), destination.end());
        }
        expected.push_back(shown);
        return delivered;
    };
    rows = kova::BuildViewRows(read, g.space, viewAddress, byteCount);
    return expected;
}

// A click against the row layout: the byte the column of the row names.
std::optional<kova::edit::ClickEdit> ExpectedClick(const Geometry& g, Address viewAddress,
                                                   std::int64_t row, std::int64_t column,
                                                   std::int64_t selection) {
    if (selection > 0 || row < 0 || column < 0 || column >= g.length) {
        return std::nullopt;
    }
    // Row times 16 stays below 2^64 for any caret.
    const Address rowAddress = viewAddress + static_cast<Address>(row) * kRowBytes;
    std::int64_t byte = -1;
    std::uint32_t readCount = 0;
    kova::edit::TextForm form = kova::edit::TextForm::Hex;
    // A hex cell is its two digits and the blank after them.
    if (column >= g.hexColumn && column < g.hexColumn + 3 * kRowBytes) {
        byte = (column - g.hexColumn) / 3;
        readCount = 8;
    } else if (column >= g.textColumn && column < g.textColumn + kRowBytes) {
        byte = column - g.textColumn;
        readCount = 16;
        form = kova::edit::TextForm::Display;
    }
    if (byte < 0) {
        return std::nullopt;
    }
    const Address address = (rowAddress + static_cast<Address>(byte)) % g.end;
    return kova::edit::ClickEdit{address, readCount, form};
}

void CheckClick(const Geometry& g, const std::vector<std::string>& rows,
                const std::vector<ViewRow>& shown, const std::string& text, Address viewAddress,
                std::int64_t row, std::int64_t clickedColumn, std::int64_t selection) {
    const std::optional<kova::edit::ClickEdit> edit =
        kova::edit::MapViewClick(g.space, viewAddress, row, clickedColumn, selection);
    KOVA_FUZZ_CHECK(edit == ExpectedClick(g, viewAddress, row, clickedColumn, selection));
    if (!edit || row >= static_cast<std::int64_t>(rows.size())) {
        return;
    }
    // Inside the view: the byte is one its row shows, in the column clicked.
    const auto r = static_cast<std::size_t>(row);
    const auto column = static_cast<std::size_t>(clickedColumn);
    const auto hexColumn = static_cast<std::size_t>(g.hexColumn);
    const auto textColumn = static_cast<std::size_t>(g.textColumn);
    KOVA_FUZZ_CHECK(r < rows.size());
    const Address offset = (edit->address - shown[r].address) % g.end;
    KOVA_FUZZ_CHECK(offset < kRowBytes);
    KOVA_FUZZ_CHECK(g.space.ParseStrict(rows[r].substr(0, static_cast<std::size_t>(g.digits))) ==
                    shown[r].address);
    // The rows stand one a line in the view's text.
    const char clicked = text[r * (static_cast<std::size_t>(g.length) + 1) + column];
    if (edit->form == kova::edit::TextForm::Hex) {
        KOVA_FUZZ_CHECK((column - hexColumn) / 3 == offset);
        KOVA_FUZZ_CHECK(rows[r][hexColumn + 3 * offset] != ' ');
        KOVA_FUZZ_CHECK(clicked != ' ' || column == hexColumn + 3 * offset + 2);
        if (shown[r].bytes.size() == kRowBytes) {
            KOVA_FUZZ_CHECK(rows[r].substr(hexColumn + 3 * offset, 2) ==
                            kova::ValueToHex(shown[r].bytes[offset], 2));
        }
    } else {
        KOVA_FUZZ_CHECK(column == textColumn + offset);
        if (shown[r].bytes.size() == kRowBytes) {
            const std::string one = kova::BytesToText(std::span(&shown[r].bytes[offset], 1));
            KOVA_FUZZ_CHECK(clicked == one[0]);
        }
    }
}

// What a bar proposes for an event, worked out in 64 bits and clamped.
int ExpectedProposal(const kova::BarSpec& bar, kova::ScrollCode code, int position, int thumb) {
    std::int64_t proposal = position;
    switch (code) {
        case kova::ScrollCode::LineUp:
            proposal -= 1;
            break;
        case kova::ScrollCode::LineDown:
            proposal += 1;
            break;
        case kova::ScrollCode::PageUp:
            proposal -= bar.pageStep;
            break;
        case kova::ScrollCode::PageDown:
            proposal += bar.pageStep;
            break;
        case kova::ScrollCode::ThumbReleased:
        case kova::ScrollCode::ThumbDragged:
            proposal = thumb;
            break;
        case kova::ScrollCode::Top:
            proposal = 0;
            break;
        case kova::ScrollCode::Bottom:
            proposal = bar.maximum;
            break;
        case kova::ScrollCode::EndScroll:
            break;
    }
    return static_cast<int>(std::clamp<std::int64_t>(proposal, 0, bar.maximum));
}

void CheckBars(FuzzedDataProvider& input, const Geometry& g, Address viewAddress) {
    // The low bar is the same in both views; the high bar covers the space
    // in blocks of 256 KiB and pages by 4 KiB of them in the 64-bit view.
    const kova::BarSpec low = kova::kLowBar;
    const kova::BarSpec high = kova::HighBarOf(g.space);
    KOVA_FUZZ_CHECK(low == (kova::BarSpec{16383, 16}));
    KOVA_FUZZ_CHECK(
        high == (g.digits == 8 ? kova::BarSpec{16383, 16} : kova::BarSpec{(1 << 30) - 1, 16384}));
    KOVA_FUZZ_CHECK(static_cast<Address>(high.maximum) + 1 == g.end >> 18);

    const kova::BarPositions bars = kova::BarsFor(viewAddress);
    KOVA_FUZZ_CHECK(bars.high >= 0 && bars.high <= high.maximum);
    KOVA_FUZZ_CHECK(bars.low >= 0 && bars.low <= low.maximum);
    KOVA_FUZZ_CHECK(kova::AddressOfBars(bars.high, bars.low) == (viewAddress & ~Address{0xF}));

    const int highPosition = input.ConsumeIntegralInRange(0, high.maximum);
    const int lowPosition = input.ConsumeIntegralInRange(0, low.maximum);
    const Address barsAddress = kova::AddressOfBars(highPosition, lowPosition);
    KOVA_FUZZ_CHECK(barsAddress < g.end);
    const kova::BarPositions back = kova::BarsFor(barsAddress);
    KOVA_FUZZ_CHECK(back.high == highPosition && back.low == lowPosition);

    const auto code = static_cast<kova::ScrollCode>(input.ConsumeIntegralInRange(0, 8));
    const int thumb = input.ConsumeIntegral<int>();
    // Positions come from the bars; a little outside their range tests the
    // clamp (up to 2^20, and past the 64-bit view's high bar by 2^16).
    const int reach = std::max(1 << 20, high.maximum + (1 << 16));
    const int position = input.ConsumeIntegralInRange(-(1 << 20), reach);
    for (const kova::BarSpec& bar : {low, high}) {
        const int proposal = kova::ProposedPosition(bar, code, position, thumb);
        KOVA_FUZZ_CHECK(proposal >= 0 && proposal <= bar.maximum);
        KOVA_FUZZ_CHECK(proposal == ExpectedProposal(bar, code, position, thumb));
        if (code == kova::ScrollCode::ThumbDragged || code == kova::ScrollCode::ThumbReleased) {
            KOVA_FUZZ_CHECK(proposal == std::clamp(thumb, 0, bar.maximum));
        }
    }

    const int lowProposal = kova::ProposedPosition(low, code, bars.low, thumb);
    const kova::ScrollOutcome lowMove =
        kova::LowBarScroll(g.space, viewAddress, bars, code, lowProposal);
    KOVA_FUZZ_CHECK(lowMove.viewAddress < g.end);
    KOVA_FUZZ_CHECK(lowMove.redraw == (lowMove.viewAddress != viewAddress));
    switch (code) {
        case kova::ScrollCode::LineUp:
            KOVA_FUZZ_CHECK(lowMove.viewAddress == (viewAddress + g.end - kRowBytes) % g.end);
            break;
        case kova::ScrollCode::LineDown:
            KOVA_FUZZ_CHECK(lowMove.viewAddress == (viewAddress + kRowBytes) % g.end);
            break;
        case kova::ScrollCode::EndScroll:
            KOVA_FUZZ_CHECK(lowMove.viewAddress == viewAddress);
            break;
        default:
            KOVA_FUZZ_CHECK(kova::BarsFor(lowMove.viewAddress).high == bars.high);
            KOVA_FUZZ_CHECK(kova::BarsFor(lowMove.viewAddress).low == lowProposal);
            KOVA_FUZZ_CHECK((lowMove.viewAddress & 0xFu) == 0);
            break;
    }

    const int highProposal = kova::ProposedPosition(high, code, bars.high, thumb);
    const kova::ScrollOutcome highMove = kova::HighBarScroll(viewAddress, bars, code, highProposal);
    KOVA_FUZZ_CHECK(highMove.viewAddress < g.end);
    if (code == kova::ScrollCode::EndScroll) {
        KOVA_FUZZ_CHECK(highMove.viewAddress == viewAddress && !highMove.redraw);
    } else {
        const kova::BarPositions moved = kova::BarsFor(highMove.viewAddress);
        KOVA_FUZZ_CHECK(moved.high == highProposal);
        KOVA_FUZZ_CHECK(moved.low == bars.low && highMove.redraw);
    }

    const int clientHeight = input.ConsumeIntegralInRange(0, 1 << 20);
    const int rowHeight = input.ConsumeIntegral<int>();
    const std::int32_t byteCount = kova::ViewByteCountFor(clientHeight, rowHeight);
    KOVA_FUZZ_CHECK(byteCount % kRowBytes == 0);
    KOVA_FUZZ_CHECK(byteCount == (clientHeight - 6) / std::max(rowHeight, 1) * kRowBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Geometry g =
        GeometryOf(input.ConsumeBool() ? kova::ViewWidth::Bits64 : kova::ViewWidth::Bits32);
    CheckLayout(g);
    const Address viewAddress = input.ConsumeIntegralInRange<Address>(0, g.end - 1);
    const auto byteCount = input.ConsumeIntegralInRange<std::int32_t>(-64, 64 * kRowBytes);

    std::vector<std::string> rows;
    const std::vector<ViewRow> shown = BuildView(input, g, viewAddress, byteCount, rows);
    const std::size_t rowCount =
        byteCount <= 0 ? 0 : static_cast<std::size_t>((byteCount + kRowBytes - 1) / kRowBytes);
    KOVA_FUZZ_CHECK(rows.size() == rowCount && shown.size() == rowCount);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        CheckRow(g, rows[r], shown[r]);
    }
    const std::string text = kova::JoinRows(rows);
    KOVA_FUZZ_CHECK(
        text.size() ==
        (rows.empty() ? 0 : rows.size() * (static_cast<std::size_t>(g.length) + 1) - 1));

    // Clicks on and near the rows, and anywhere at all.
    const auto rowCountShown = static_cast<std::int64_t>(rows.size());
    for (int i = input.ConsumeIntegralInRange(1, 8); i > 0 && input.remaining_bytes() > 0; --i) {
        const bool near = input.ConsumeBool();
        const std::int64_t row =
            near ? input.ConsumeIntegralInRange<std::int64_t>(-2, rowCountShown + 2)
                 : input.ConsumeIntegral<std::int64_t>();
        const std::int64_t column =
            near ? input.ConsumeIntegralInRange<std::int64_t>(-2, g.length + 2)
                 : input.ConsumeIntegral<std::int64_t>();
        const std::int64_t selection =
            input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<std::int64_t>(-2, 2);
        CheckClick(g, rows, shown, text, viewAddress, row, column, selection);
    }

    CheckBars(input, g, viewAddress);

    // A row straight from MakeRow, any length of delivery.
    const Address address = input.ConsumeIntegralInRange<Address>(0, g.end - 1);
    const std::vector<std::uint8_t> delivered =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 2 * kRowBytes));
    const std::string row = kova::MakeRow(g.space, address, delivered);
    CheckRow(
        g, row,
        ViewRow{address, delivered.size() == kRowBytes ? delivered : std::vector<std::uint8_t>{}});
    return 0;
}
