// Numbers as a program keeps them in its memory: integers of 1, 2, 4 and 8
// bytes, signed or not, and IEEE floats of 4 and 8 bytes, in either byte
// order. A value travels as its bits in the low bytes of one 64-bit word, so
// the scans and the stores handle every type alike; only reading the bytes,
// comparing and showing need the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codecs.h"

namespace kova {

enum class NumberType { Byte1, Byte2, Byte4, Byte8, Float, Double };

// A value's bits, in the low Width() bytes; the bytes above are zero.
using NumberBits = std::uint64_t;

struct NumberFormat {
    NumberType type = NumberType::Byte4;
    bool isUnsigned = false;  // integers only; floats carry their own sign
    bool bigEndian = false;

    // Bytes a value takes: 1, 2, 4 or 8.
    std::size_t Width() const;
    bool IsFloat() const { return type == NumberType::Float || type == NumberType::Double; }
    // The bits a value can have set.
    NumberBits Mask() const;

    bool operator==(const NumberFormat&) const = default;
};

// The value in the first Width() bytes of bytes, which must hold them.
NumberBits LoadNumber(const NumberFormat& format, Bytes bytes);

// Writes the value into the first Width() bytes of destination, which must
// hold them.
void StoreNumber(const NumberFormat& format, NumberBits value, MutableBytes destination);

// The value as a user reads it: integers in decimal, with a sign unless
// Unsigned; floats as the shortest text that reads back to the same value
// ("97.5", "1e+20"), "inf", "-inf" and "nan" for those.
std::string FormatNumber(const NumberFormat& format, NumberBits value);

// Integers signed or not widened to 64 bits for comparing.
std::int64_t SignedValue(const NumberFormat& format, NumberBits value);
// A float value widened to double; exact for both float types.
double FloatValue(const NumberFormat& format, NumberBits value);

// A plain number as typed, blanks around it allowed: a decimal with an
// optional sign, or 0x and hex digits, for the integers, which must fit the
// type signed or unsigned (255 and -1 both give FF for one byte); a decimal
// with an optional fraction and exponent for the floats, rounded to the
// nearest value of the type, which must be finite. nullopt for any other
// text.
std::optional<NumberBits> ParseNumber(const NumberFormat& format, std::string_view text);

}  // namespace kova
