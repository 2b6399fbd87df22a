// Where everything stands in a row of the dump, in both directions: the
// drawing asks where byte b goes, the click asks which byte a position
// holds, and both ask this one layout.
//
// A row is 76 characters: the address in eight digits (0..7), two blanks,
// the 16 bytes as hex text from column 10 (byte b at 10 + 3b and 11 + 3b, a
// blank after each), two blanks, the 16 bytes as display text from column
// 59 (byte b at 59 + b), one blank. In the view's text a row takes 78
// positions with its two-position line break, so row r starts at 78 * r.
#pragma once

#include <cstdint>
#include <optional>

namespace kova {

class RowLayout {
  public:
    static constexpr int Bytes = 16;
    static constexpr int Length = 76;
    static constexpr int Stride = 78;
    static constexpr int AddressDigits = 8;
    static constexpr int HexColumn = 10;
    static constexpr int HexLength = 3 * Bytes - 1;
    static constexpr int TextColumn = 59;

    // Where byte b's two hex digits start, and where its character stands.
    static constexpr int HexColumnOf(int byte) { return HexColumn + 3 * byte; }
    static constexpr int TextColumnOf(int byte) { return TextColumn + byte; }

    enum class Part { Hex, Text };
    struct Cell {
        Part part = Part::Hex;
        int byte = 0;

        bool operator==(const Cell&) const = default;
    };

    // The byte a column of a row holds: a hex cell from the first digit of
    // byte 0 to the blank after byte 15 (a click there still means byte
    // 15), a text cell at each character of the display text. None for the
    // address, the blanks between the parts and the last blank.
    static constexpr std::optional<Cell> CellAt(int column) {
        if (column >= HexColumn && column <= HexColumnOf(Bytes - 1) + 2) {
            return Cell{Part::Hex, (column - HexColumn) / 3};
        }
        if (column >= TextColumn && column < TextColumnOf(Bytes)) {
            return Cell{Part::Text, column - TextColumn};
        }
        return std::nullopt;
    }
};

static_assert(RowLayout::HexColumnOf(RowLayout::Bytes - 1) + 2 + 2 == RowLayout::TextColumn);
static_assert(RowLayout::TextColumnOf(RowLayout::Bytes) + 1 == RowLayout::Length);

}  // namespace kova
