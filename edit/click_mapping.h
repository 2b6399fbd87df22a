// Which bytes a click into the hex view edits: the dump's row layout read
// from position to byte.
#pragma once

#include <cstdint>
#include <optional>

#include "core/address_space.h"
#include "edit/text_form.h"

namespace kova::edit {

struct ClickEdit {
    Address address = 0;          // first byte to read and write
    std::uint32_t readCount = 0;  // bytes to offer: 8 from a hex cell, 16 from a text cell
    TextForm form = TextForm::Hex;

    bool operator==(const ClickEdit&) const = default;
};

// The edit a click on a row of a view of the space asks for, at a column
// counted in bytes of the row's text from its start, or nullopt when it asks
// nothing: a selection is shown, or the column holds no byte (address,
// separating blanks, past the row's end). Addresses wrap at the end of the
// space.
std::optional<ClickEdit> MapViewClick(const AddressSpace& space, Address viewAddress,
                                      std::int64_t row, std::int64_t column,
                                      std::int64_t selectionLength);

}  // namespace kova::edit
