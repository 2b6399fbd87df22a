// Where everything stands in a row of the dump, in both directions: the
// drawing asks where byte b goes, the click asks which byte a position
// holds, and both ask this one layout.
//
// A row is the address in the view's digits (eight or twelve), two blanks,
// the 16 bytes as hex text (byte b at HexColumn + 3b and the digit after it,
// a blank after each), two blanks, the 16 bytes as display text (byte b at
// TextColumn + b), one blank: 76 characters in the 32-bit view, 80 in the
// 64-bit one. The view shows each row on a line of its own.
#pragma once

#include <cstdint>
#include <optional>

#include "core/address_space.h"

namespace kova {

class RowLayout {
  public:
    static constexpr int kBytes = 16;
    static constexpr int kHexLength = 3 * kBytes - 1;

    constexpr explicit RowLayout(int addressDigits) : addressDigits_(addressDigits) {}
    constexpr explicit RowLayout(const AddressSpace& space) : RowLayout(space.Digits()) {}

    constexpr int AddressDigits() const { return addressDigits_; }
    constexpr int HexColumn() const { return addressDigits_ + 2; }
    constexpr int TextColumn() const { return HexColumn() + kHexLength + 2; }
    constexpr int Length() const { return TextColumn() + kBytes + 1; }

    // Where byte b's two hex digits start, and where its character stands.
    constexpr int HexColumnOf(int byte) const { return HexColumn() + 3 * byte; }
    constexpr int TextColumnOf(int byte) const { return TextColumn() + byte; }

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
    constexpr std::optional<Cell> CellAt(int column) const {
        if (column >= HexColumn() && column <= HexColumnOf(kBytes - 1) + 2) {
            return Cell{Part::Hex, (column - HexColumn()) / 3};
        }
        if (column >= TextColumn() && column < TextColumnOf(kBytes)) {
            return Cell{Part::Text, column - TextColumn()};
        }
        return std::nullopt;
    }

  private:
    int addressDigits_;
};

static_assert(RowLayout(8).Length() == 76);
static_assert(RowLayout(8).HexColumn() == 10 && RowLayout(8).TextColumn() == 59);
static_assert(RowLayout(12).Length() == 80 && RowLayout(12).TextColumn() == 63);

}  // namespace kova
