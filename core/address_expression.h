// An address as the address list keeps it: a number, or a place in a module
// (the lowest address mapped from one file), with offsets added, through
// any number of pointers. One grammar wherever such an address is typed or
// read from a table:
//
//   expr    := primary (('+' | '-') hex)*
//   primary := hex | name | '[' expr ']'
//   hex     := ['0x'] 1 to 16 hex digits
//   name    := a module's file name: unquoted when it holds no blank, '+',
//              '-', '[', ']' or '"' and is not all hex digits (nor '0x' and
//              hex digits), else in double quotes ("ld-linux-x86-64.so.2")
//
// '[e]' stands for the pointer stored at e (the view's pointer width,
// little-endian). Blanks may stand around every token. Examples:
//
//   55D0C0A01230               a number
//   ninvaders+5230             5230 past the lowest address of ninvaders
//   "game.exe"-10              quoted: case and quotes as written
//   [[game.exe+1A2B0]+18]+40   through two pointers
//
// Parsing needs no view: numbers are 64-bit; the view decides at resolution
// (target/address_resolver.h) which addresses it names and how wide a
// pointer is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_space.h"

namespace kova {

// The most pointers one expression goes through.
inline constexpr std::size_t kMaxPointerLevels = 64;

// An expression reduced to what resolving it needs. The terms added at each
// place are summed (modulo 2^64, so "-10" is the same as adding its
// complement), which keeps "1000+20-8" and "1018" apart only in `plain`.
struct AddressExpression {
    // The module whose lowest mapped address is the base; empty when the
    // base is `number`.
    std::string module;
    Address number = 0;  // the base when there is no module
    // Added to the base.
    std::int64_t offset = 0;
    // Through the pointers: each level reads the pointer at the address
    // reached so far and adds its offset to what it read.
    std::vector<std::int64_t> levels;
    // A hex number alone, which the list shows without its resolution.
    bool plain = false;

    bool operator==(const AddressExpression&) const = default;
};

// The expression the text holds; nullopt for any other text, and for one
// that goes through more than kMaxPointerLevels pointers.
std::optional<AddressExpression> ParseAddressExpression(std::string_view text);

// A module's name as an expression writes it: as it is, or in double quotes
// where the grammar needs them. None for a name that cannot be written (it
// is empty or holds a double quote or a control character).
std::optional<std::string> QuoteModuleName(std::string_view name);

// The text of an expression in the grammar above, which reads back to the
// same expression: a plain number in the view's digits, other numbers and
// offsets in upper-case hex without leading zeros, a negative offset as
// '-' and its magnitude, an offset of 0 left out. Empty when the module's
// name cannot be written.
std::string FormatAddressExpression(const AddressExpression& expression, const AddressSpace& space);

}  // namespace kova
