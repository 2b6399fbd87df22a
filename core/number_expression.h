// What a number search looks for, as the user types it: a comparison with a
// number, a range, or a comparison with the value each result held at the
// last pass. Blanks are allowed around operators and numbers.
//
//   N  != N  < N  <= N  > N  >= N  N..M     against numbers
//   =  !=  +  -  + N  - N                   against the value at the last pass
//   ?                                       any value
//
// "+ N" and "- N" need the blank: "-5" and "+5" alone are numbers. Float
// equality, "+ N", "- N" and the ends of "N..M" allow half a unit of the
// last digit typed either way; "=" and "!=" alone compare bits. NaN in
// memory holds for nothing but "?", "!= N" and a change of its bits.
// Integer "+ N" and "- N" count around the type's width, as the program's
// own arithmetic does, so a counter that wraps still followed by N.
#pragma once

#include <optional>
#include <string_view>

#include "core/number_format.h"

namespace kova {

enum class NumberOp {
    Any,           // ?
    Equal,         // N
    NotEqual,      // != N
    Less,          // < N
    LessEqual,     // <= N
    Greater,       // > N
    GreaterEqual,  // >= N
    Between,       // N..M
    Unchanged,     // =
    Changed,       // !=
    Increased,     // +
    Decreased,     // -
    IncreasedBy,   // + N
    DecreasedBy,   // - N
};

// Whether the operator compares with the value at the last pass, which a
// first pass does not have.
bool NeedsEarlier(NumberOp op);

struct NumberExpression {
    NumberOp op = NumberOp::Any;
    NumberFormat format;
    // Integers: the operand's bits; for Between the first and the last.
    NumberBits first = 0;
    NumberBits last = 0;
    // Floats: the values the operand stands for, both ends included; the
    // number itself for the order comparisons.
    double low = 0;
    double high = 0;
};

// The expression read for the format; nullopt for text that is not one or
// whose numbers do not fit the type, and for a range whose first number
// lies above its last.
std::optional<NumberExpression> ParseNumberExpression(std::string_view text,
                                                      const NumberFormat& format);

// Whether a value holds the expression, now being its bits now and before
// those at the last pass (ignored by the operators that need none).
bool Holds(const NumberExpression& expression, NumberBits now, NumberBits before);

}  // namespace kova
