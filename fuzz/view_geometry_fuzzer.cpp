// The hex view's rows, the click-to-edit geometry over them and the two
// scroll bars' encoding, on views filled by a reader that delivers what the
// input says (short reads, failed reads and over-long counts included).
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

#include "core/codecs.h"
#include "core/hex_view.h"
#include "edit/click_mapping.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr int RowBytes = kova::RowLayout::Bytes;
constexpr int RowLength = kova::RowLayout::Length;
constexpr int RowStride = kova::RowLayout::Stride;

struct ViewRow {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;  // 16 when the row's read delivered them all
};

void CheckRow(const std::string& row, const ViewRow& expected) {
    KOVA_FUZZ_CHECK(row.size() == static_cast<std::size_t>(RowLength));
    KOVA_FUZZ_CHECK(row.substr(0, 10) == kova::ValueToHex(expected.address, 8) + "  ");
    const std::string hex = row.substr(kova::RowLayout::HexColumn, 47);
    const std::string text = row.substr(kova::RowLayout::TextColumn, RowBytes);
    KOVA_FUZZ_CHECK(row.substr(57, 2) == "  " && row.back() == ' ');
    if (expected.bytes.size() == RowBytes) {
        KOVA_FUZZ_CHECK(hex == kova::BytesToHex(expected.bytes));
        KOVA_FUZZ_CHECK(text == kova::BytesToText(expected.bytes));
    } else {
        KOVA_FUZZ_CHECK(text == std::string(RowBytes, '*'));
        for (int i = 0; i < RowBytes; ++i) {
            KOVA_FUZZ_CHECK(hex.substr(static_cast<std::size_t>(3 * i), 2) == "**");
        }
    }
}

// The view's rows read through a reader that takes its results from input.
std::vector<ViewRow> BuildView(FuzzedDataProvider& input, std::uint32_t viewAddress,
                               std::int32_t byteCount, std::vector<std::string>& rows) {
    std::vector<ViewRow> expected;
    const kova::ViewReader read = [&](std::uint32_t address, std::span<std::uint8_t> destination) {
        const std::uint32_t row = static_cast<std::uint32_t>(expected.size());
        KOVA_FUZZ_CHECK(address == viewAddress + row * RowBytes);
        KOVA_FUZZ_CHECK(destination.size() == RowBytes);
        // Mostly whole rows; sometimes fewer bytes, or a count larger than
        // the room (the view must not trust it past the row).
        std::uint32_t delivered = RowBytes;
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 1:
                delivered = input.ConsumeIntegralInRange<std::uint32_t>(0, RowBytes - 1);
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
        if (written == RowBytes) {
            shown.bytes.assign(destination.begin(), destination.end());
        }
        expected.push_back(shown);
        return delivered;
    };
    rows = kova::BuildViewRows(read, viewAddress, byteCount);
    return expected;
}

// A click against the row layout: which column of which row it falls on, and
// so which byte it names.
std::optional<kova::edit::ClickEdit> ExpectedClick(std::uint32_t viewAddress, std::int64_t caret,
                                                   std::int64_t selection) {
    if (selection > 0 || caret < 0) {
        return std::nullopt;
    }
    const std::int64_t row = caret / RowStride;
    const std::int64_t column = caret % RowStride;
    const std::uint64_t rowAddress =
        std::uint64_t{viewAddress} + static_cast<std::uint64_t>(row) * RowBytes;
    std::int64_t byte = -1;
    std::uint32_t readCount = 0;
    kova::edit::TextForm form = kova::edit::TextForm::Hex;
    // A hex cell is its two digits and the blank after them.
    if (column >= kova::RowLayout::HexColumn &&
        column < kova::RowLayout::HexColumn + 3 * RowBytes) {
        byte = (column - kova::RowLayout::HexColumn) / 3;
        readCount = 8;
    } else if (column >= kova::RowLayout::TextColumn &&
               column < kova::RowLayout::TextColumn + RowBytes) {
        byte = column - kova::RowLayout::TextColumn;
        readCount = 16;
        form = kova::edit::TextForm::Display;
    }
    if (byte < 0) {
        return std::nullopt;
    }
    const auto address = static_cast<std::uint32_t>(rowAddress + static_cast<std::uint64_t>(byte));
    return kova::edit::ClickEdit{address, readCount, form};
}

void CheckClick(const std::vector<std::string>& rows, const std::vector<ViewRow>& shown,
                const std::string& text, std::uint32_t viewAddress, std::int64_t caret,
                std::int64_t selection) {
    const std::optional<kova::edit::ClickEdit> edit =
        kova::edit::MapViewClick(viewAddress, caret, selection);
    KOVA_FUZZ_CHECK(edit == ExpectedClick(viewAddress, caret, selection));
    if (!edit || caret >= static_cast<std::int64_t>(text.size())) {
        return;
    }
    // Inside the view: the byte is one its row shows, in the column clicked.
    const auto r = static_cast<std::size_t>(caret / RowStride);
    const auto column = static_cast<std::size_t>(caret % RowStride);
    KOVA_FUZZ_CHECK(r < rows.size());
    const std::uint32_t offset = edit->address - shown[r].address;
    KOVA_FUZZ_CHECK(offset < RowBytes);
    KOVA_FUZZ_CHECK(kova::HexToValueStrict(rows[r].substr(0, 8)) == shown[r].address);
    const char clicked = text[static_cast<std::size_t>(caret)];
    if (edit->form == kova::edit::TextForm::Hex) {
        KOVA_FUZZ_CHECK((column - kova::RowLayout::HexColumn) / 3 == offset);
        KOVA_FUZZ_CHECK(rows[r][kova::RowLayout::HexColumn + 3 * offset] != ' ');
        KOVA_FUZZ_CHECK(clicked != ' ' || column == kova::RowLayout::HexColumn + 3 * offset + 2);
        if (shown[r].bytes.size() == RowBytes) {
            KOVA_FUZZ_CHECK(rows[r].substr(kova::RowLayout::HexColumn + 3 * offset, 2) ==
                            kova::ValueToHex(shown[r].bytes[offset], 2));
        }
    } else {
        KOVA_FUZZ_CHECK(column == kova::RowLayout::TextColumn + offset);
        if (shown[r].bytes.size() == RowBytes) {
            const std::string one = kova::BytesToText(std::span(&shown[r].bytes[offset], 1));
            KOVA_FUZZ_CHECK(clicked == one[0]);
        }
    }
}

void CheckBars(FuzzedDataProvider& input, std::uint32_t viewAddress) {
    const kova::BarPositions bars = kova::BarsFor(viewAddress);
    KOVA_FUZZ_CHECK(bars.high >= 0 && bars.high <= kova::BarMaximum);
    KOVA_FUZZ_CHECK(bars.low >= 0 && bars.low <= kova::BarMaximum);
    KOVA_FUZZ_CHECK(kova::AddressOfBars(bars.high, bars.low) == (viewAddress & ~0xFu));

    const int high = input.ConsumeIntegralInRange(0, kova::BarMaximum);
    const int low = input.ConsumeIntegralInRange(0, kova::BarMaximum);
    const kova::BarPositions back = kova::BarsFor(kova::AddressOfBars(high, low));
    KOVA_FUZZ_CHECK(back.high == high && back.low == low);

    const auto code = static_cast<kova::ScrollCode>(input.ConsumeIntegralInRange(0, 8));
    const int thumb = input.ConsumeIntegral<int>();
    // Positions come from the bars; a little outside their range tests the clamp.
    const int position = input.ConsumeIntegralInRange(-(1 << 20), 1 << 20);
    const int proposal = kova::ProposedPosition(code, position, thumb);
    KOVA_FUZZ_CHECK(proposal >= 0 && proposal <= kova::BarMaximum);
    if (code == kova::ScrollCode::ThumbDragged || code == kova::ScrollCode::ThumbReleased) {
        KOVA_FUZZ_CHECK(proposal == std::clamp(thumb, 0, kova::BarMaximum));
    }

    const kova::ScrollOutcome lowMove =
        kova::LowBarScroll(viewAddress, bars, code, kova::ProposedPosition(code, bars.low, thumb));
    KOVA_FUZZ_CHECK(lowMove.redraw == (lowMove.viewAddress != viewAddress));
    switch (code) {
        case kova::ScrollCode::LineUp:
            KOVA_FUZZ_CHECK(lowMove.viewAddress == viewAddress - RowBytes);
            break;
        case kova::ScrollCode::LineDown:
            KOVA_FUZZ_CHECK(lowMove.viewAddress == viewAddress + RowBytes);
            break;
        case kova::ScrollCode::EndScroll:
            KOVA_FUZZ_CHECK(lowMove.viewAddress == viewAddress);
            break;
        default:
            KOVA_FUZZ_CHECK(kova::BarsFor(lowMove.viewAddress).high == bars.high);
            KOVA_FUZZ_CHECK(kova::BarsFor(lowMove.viewAddress).low ==
                            kova::ProposedPosition(code, bars.low, thumb));
            KOVA_FUZZ_CHECK((lowMove.viewAddress & 0xFu) == 0);
            break;
    }

    const kova::ScrollOutcome highMove = kova::HighBarScroll(
        viewAddress, bars, code, kova::ProposedPosition(code, bars.high, thumb));
    if (code == kova::ScrollCode::EndScroll) {
        KOVA_FUZZ_CHECK(highMove.viewAddress == viewAddress && !highMove.redraw);
    } else {
        const kova::BarPositions moved = kova::BarsFor(highMove.viewAddress);
        KOVA_FUZZ_CHECK(moved.high == kova::ProposedPosition(code, bars.high, thumb));
        KOVA_FUZZ_CHECK(moved.low == bars.low && highMove.redraw);
    }

    const int clientHeight = input.ConsumeIntegralInRange(0, 1 << 20);
    const int rowHeight = input.ConsumeIntegral<int>();
    const std::int32_t byteCount = kova::ViewByteCountFor(clientHeight, rowHeight);
    KOVA_FUZZ_CHECK(byteCount % RowBytes == 0);
    KOVA_FUZZ_CHECK(byteCount == (clientHeight - 6) / std::max(rowHeight, 1) * RowBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto viewAddress = input.ConsumeIntegral<std::uint32_t>();
    const auto byteCount = input.ConsumeIntegralInRange<std::int32_t>(-64, 64 * RowBytes);

    std::vector<std::string> rows;
    const std::vector<ViewRow> shown = BuildView(input, viewAddress, byteCount, rows);
    const std::size_t rowCount =
        byteCount <= 0 ? 0 : static_cast<std::size_t>((byteCount + RowBytes - 1) / RowBytes);
    KOVA_FUZZ_CHECK(rows.size() == rowCount && shown.size() == rowCount);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        CheckRow(rows[r], shown[r]);
    }
    const std::string text = kova::JoinRows(rows);
    KOVA_FUZZ_CHECK(text.size() == (rows.empty() ? 0 : rows.size() * RowStride - 2));

    // Clicks on and near the text, and anywhere at all.
    const auto textLength = static_cast<std::int64_t>(text.size());
    for (int i = input.ConsumeIntegralInRange(1, 8); i > 0 && input.remaining_bytes() > 0; --i) {
        const std::int64_t caret =
            input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int64_t>(-2, textLength + 2)
                                : input.ConsumeIntegral<std::int64_t>();
        const std::int64_t selection =
            input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<std::int64_t>(-2, 2);
        CheckClick(rows, shown, text, viewAddress, caret, selection);
    }

    CheckBars(input, viewAddress);

    // A row straight from MakeRow, any length of delivery.
    const auto address = input.ConsumeIntegral<std::uint32_t>();
    const std::vector<std::uint8_t> delivered =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 2 * RowBytes));
    const std::string row = kova::MakeRow(address, delivered);
    CheckRow(row, ViewRow{address,
                          delivered.size() == RowBytes ? delivered : std::vector<std::uint8_t>{}});
    return 0;
}
