#include "edit/click_mapping.h"

namespace kova::edit {

namespace {

constexpr std::int64_t kFirstHexColumn = 10;
// Column 57 is the blank after byte 15's digits; it still edits byte 15.
constexpr std::int64_t kLastHexColumn = 57;
constexpr std::int64_t kFirstTextColumn = 59;
constexpr std::int64_t kLastTextColumn = 74;
constexpr std::uint32_t kHexReadCount = 8;
constexpr std::uint32_t kTextReadCount = 16;

}  // namespace

std::optional<ClickEdit> MapViewClick(std::uint32_t viewAddress, std::int64_t caretPosition,
                                      std::int64_t selectionLength) {
    if (selectionLength > 0 || caretPosition < 0) {
        return std::nullopt;
    }
    const std::int64_t row = caretPosition / ViewRowPositions;
    const std::int64_t column = caretPosition % ViewRowPositions;
    // Row times 16 modulo 2^32 depends only on the row modulo 2^28.
    const std::uint32_t rowAddress =
        viewAddress + static_cast<std::uint32_t>(row & 0x0FFF'FFFF) * 16u;
    if (column >= kFirstHexColumn && column <= kLastHexColumn) {
        const auto byte = static_cast<std::uint32_t>((column - kFirstHexColumn) / 3);
        return ClickEdit{rowAddress + byte, kHexReadCount, TextForm::Hex};
    }
    if (column >= kFirstTextColumn && column <= kLastTextColumn) {
        const auto byte = static_cast<std::uint32_t>(column - kFirstTextColumn);
        return ClickEdit{rowAddress + byte, kTextReadCount, TextForm::Display};
    }
    return std::nullopt;
}

}  // namespace kova::edit
