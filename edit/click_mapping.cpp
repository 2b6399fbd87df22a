#include "edit/click_mapping.h"

#include "core/row_layout.h"

namespace kova::edit {

namespace {

constexpr std::uint32_t kHexReadCount = 8;
constexpr std::uint32_t kTextReadCount = 16;

}  // namespace

std::optional<ClickEdit> MapViewClick(const AddressSpace& space, Address viewAddress,
                                      std::int64_t caretPosition, std::int64_t selectionLength) {
    if (selectionLength > 0 || caretPosition < 0) {
        return std::nullopt;
    }
    const RowLayout layout(space);
    const std::int64_t row = caretPosition / layout.Stride();
    const auto column = static_cast<int>(caretPosition % layout.Stride());
    const std::optional<RowLayout::Cell> cell = layout.CellAt(column);
    if (!cell) {
        return std::nullopt;
    }
    // Modulo 2^64 first: the space's end divides it, so the wrap is the same.
    const Address address = space.Wrap(viewAddress + static_cast<Address>(row) * RowLayout::kBytes +
                                       static_cast<Address>(cell->byte));
    if (cell->part == RowLayout::Part::Hex) {
        return ClickEdit{address, kHexReadCount, TextForm::Hex};
    }
    return ClickEdit{address, kTextReadCount, TextForm::Display};
}

}  // namespace kova::edit
