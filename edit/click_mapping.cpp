#include "edit/click_mapping.h"

#include "core/row_layout.h"

namespace kova::edit {

namespace {

constexpr std::uint32_t kHexReadCount = 8;
constexpr std::uint32_t kTextReadCount = 16;

}  // namespace

std::optional<ClickEdit> MapViewClick(const AddressSpace& space, Address viewAddress,
                                      std::int64_t row, std::int64_t column,
                                      std::int64_t selectionLength) {
    const RowLayout layout(space);
    if (selectionLength > 0 || row < 0 || column < 0 || column >= layout.Length()) {
        return std::nullopt;
    }
    const std::optional<RowLayout::Cell> cell = layout.CellAt(static_cast<int>(column));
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
