// A number as the user typed it, before it meets a type: what a plain
// number and each operand of a number expression are read from. Floats keep
// the digits typed, since how many were typed sets the tolerance of an
// equality ("97.5" stands for everything from 97.45 to 97.55).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/number_format.h"

namespace kova {

struct NumberLiteral {
    bool negative = false;
    bool hex = false;      // 0x and hex digits: integers only
    bool integral = true;  // neither a fraction nor an exponent typed
    // The digits typed without leading zeros ("" for zero), decimal or hex.
    std::string digits;
    // value = digits × 10^exponent for a decimal.
    long exponent = 0;
};

// Reads the whole text, without blanks, as a number: an optional sign and
// decimal digits, then optionally '.' and digits and 'e' or 'E', an optional
// sign and digits; or 0x (0X) and hex digits, with no sign. nullopt for any
// other text, "inf" and "nan" among them.
std::optional<NumberLiteral> ReadLiteral(std::string_view text);

// The literal as an integer of the format's width: a decimal without
// fraction or exponent that fits signed or unsigned, or hex that fits
// unsigned. nullopt otherwise, and for the float types.
std::optional<NumberBits> IntegerOf(const NumberLiteral& literal, const NumberFormat& format);

// The literal rounded to the nearest value of the float type, widened to
// double; nullopt when that is not finite or the format is an integer.
std::optional<double> FloatOf(const NumberLiteral& literal, const NumberFormat& format);

// The values a typed float stands for: half a unit of its last digit on
// either side, both ends included, each end rounded to the nearest float
// for Float and to the nearest double otherwise; ends beyond that type's
// range stop at its largest finite value. The literal must be a decimal.
struct FloatSpan {
    double low = 0;
    double high = 0;
};
FloatSpan ToleranceOf(const NumberLiteral& literal, NumberType roundTo);

}  // namespace kova
