// The rule a held number keeps, typed as one of
//
//   N      the value is N: N is written now and on every round
//   >= N   the value may rise, never fall below N: N is written whenever
//          the value is lower
//   <= N   the value may fall, never rise above N
//
// with blanks allowed around the operator and the number, as in the number
// searches' expressions, and N read for the format as those read it. The
// format goes with the rule: a hold keeps the type, width, signedness and
// byte order it was made with, whatever the settings become.
#pragma once

#include <optional>
#include <string_view>

#include "core/number_expression.h"
#include "core/number_format.h"

namespace kova::edit {

enum class HoldKind { Exactly, AtLeast, AtMost };

struct HoldRule {
    HoldKind kind = HoldKind::Exactly;
    NumberFormat format;
    NumberBits value = 0;  // N in the format
    // The bound as a search would test it: the same order of the type (signed
    // or not, floats as numbers, NaN below and above everything).
    NumberExpression bound;

    // Whether a value found in memory may stay as it is; never for Exactly,
    // which writes on every round.
    bool Allows(NumberBits found) const;
};

// The rule the text holds for the format; nullopt for any other text, and
// for a number that does not fit the type.
std::optional<HoldRule> ParseHoldRule(std::string_view text, const NumberFormat& format);

}  // namespace kova::edit
