#include "edit/click_mapping.h"

#include "core/row_layout.h"

namespace kova::edit {

namespace {

constexpr std::uint32_t kHexReadCount = 8;
constexpr std::uint32_t kTextReadCount = 16;

}  // namespace

std::optional<ClickEdit> MapViewClick(std::uint32_t viewAddress, std::int64_t caretPosition,
                                      std::int64_t selectionLength) {
    if (selectionLength > 0 || caretPosition < 0) {
        return std::nullopt;
    }
    const std::int64_t row = caretPosition / RowLayout::Stride;
    const auto column = static_cast<int>(caretPosition % RowLayout::Stride);
    const std::optional<RowLayout::Cell> cell = RowLayout::CellAt(column);
    if (!cell) {
        return std::nullopt;
    }
    // Row times 16 modulo 2^32 depends only on the row modulo 2^28.
    const std::uint32_t address = viewAddress +
                                  static_cast<std::uint32_t>(row & 0x0FFF'FFFF) * RowLayout::Bytes +
                                  static_cast<std::uint32_t>(cell->byte);
    if (cell->part == RowLayout::Part::Hex) {
        return ClickEdit{address, kHexReadCount, TextForm::Hex};
    }
    return ClickEdit{address, kTextReadCount, TextForm::Display};
}

}  // namespace kova::edit
