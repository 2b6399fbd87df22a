/*
 * Reads a typed search condition once into an operator and its operand, then tests values against
 * it. ParseNumberExpression tries the forms in a fixed order and lets ReadOperand or ReadRange
 * fill in the numbers: first and last for integers, low and high for floats. Holds then picks the
 * fields that belong to the operator and format, so the bits passed to it must be of the format
 * the text was parsed for. NeedsEarlier tells a caller whether the condition depends on the value
 * before.
 */
#include "core/number_expression.h"

#include "core/codecs.h"
#include "core/number_literal.h"

namespace kova {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of text, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool IsBlank(char c) {
    // Without the cast, bytes 80..FF would be negative where char is signed and count as blanks.
    return static_cast<unsigned char>(c) <= 0x20;
}

// Whether a comes before b in the order of the format's integers.
bool Below(const NumberFormat& format, NumberBits a, NumberBits b) {
    // For one byte, FF against 01 is 255 against 1 when unsigned, but -1 against 1 when signed, so
    // the order turns round.
    return format.isUnsigned ? a < b : SignedValue(format, a) < SignedValue(format, b);
}

// Reads the operand of op into the expression: its bits for the integers,
// for the floats the values it stands for, as op compares them.
bool ReadOperand(NumberExpression& expression, std::string_view text) {
    const auto literal = ReadLiteral(TrimBlanks(text));
    if (!literal) {
        return false;
    }
    const NumberFormat& format = expression.format;
    if (!format.IsFloat()) {
        const auto bits = IntegerOf(*literal, format);
        // The 0 is only a filler: the false returned below makes the callers drop the expression.
        expression.first = expression.last = bits.value_or(0);
        return bits.has_value();
    }
    // Checked for every float operator, because ToleranceOf saturates instead of failing: this is
    // what turns away hex and numbers too large for the type, such as 1e400.
    const auto value = FloatOf(*literal, format);
    if (!value) {
        return false;
    }
    switch (expression.op) {
        case NumberOp::Equal:
        case NumberOp::NotEqual:
            // "97.5" stands for 97.45 to 97.55, each end rounded to the format's type.
            expression.low = ToleranceOf(*literal, format.type).low;
            expression.high = ToleranceOf(*literal, format.type).high;
            break;
        case NumberOp::IncreasedBy:
        case NumberOp::DecreasedBy:
            // A difference of two floats is exact in double; so is its test.
            expression.low = ToleranceOf(*literal, NumberType::Double).low;
            expression.high = ToleranceOf(*literal, NumberType::Double).high;
            break;
        default:
            // The order comparisons take no tolerance: "<= 97.5" does not hold for 97.52.
            expression.low = expression.high = *value;
            break;
    }
    return true;
}

std::optional<NumberExpression> ReadRange(NumberExpression expression, std::string_view from,
                                          std::string_view to) {
    NumberExpression last = expression;
    // Equal is set only while the ends are read, so that ReadOperand gives float ends their
    // tolerance; Between replaces it afterwards.
    last.op = expression.op = NumberOp::Equal;
    if (!ReadOperand(expression, from) || !ReadOperand(last, to)) {
        return std::nullopt;
    }
    expression.op = NumberOp::Between;
    if (expression.format.IsFloat()) {
        // The numbers as typed must be in order; their spans then are too.
        const auto a = FloatOf(*ReadLiteral(TrimBlanks(from)), expression.format);
        // Both literals can be dereferenced because ReadOperand has already accepted the same
        // texts.
        const auto b = FloatOf(*ReadLiteral(TrimBlanks(to)), expression.format);
        if (*b < *a) {
            return std::nullopt;
        }
        // The range runs from the low end of the first number to the high end of the last: "1..2"
        // holds from 0.5 to 2.5.
        expression.high = last.high;
        return expression;
    }
    // The order is the format's own: for one byte "-1..5" is a range when signed, but runs from
    // 255 down to 5 when unsigned and is refused.
    if (Below(expression.format, last.first, expression.first)) {
        return std::nullopt;
    }
    expression.last = last.first;
    return expression;
}

}  // namespace

bool NeedsEarlier(NumberOp op) {
    switch (op) {
        case NumberOp::Unchanged:
        case NumberOp::Changed:
        case NumberOp::Increased:
        case NumberOp::Decreased:
        case NumberOp::IncreasedBy:
        case NumberOp::DecreasedBy:
            return true;
        // An operator added later that reads the earlier value needs its own case above, or it
        // will be reported as needing none.
        default:
            return false;
    }
}

std::optional<NumberExpression> ParseNumberExpression(std::string_view text,
                                                      const NumberFormat& format) {
    text = TrimBlanks(text);
    NumberExpression expression;
    expression.format = format;
    struct Alone {
        std::string_view text;
        NumberOp op;
    };
    // The whole text must match, so "-5" passes on. This has to come before the prefixes, where a
    // lone "!=" would be taken as NotEqual with an empty operand and fail.
    for (const Alone& alone : {Alone{"?", NumberOp::Any}, Alone{"=", NumberOp::Unchanged},
                               Alone{"!=", NumberOp::Changed}, Alone{"+", NumberOp::Increased},
                               Alone{"-", NumberOp::Decreased}}) {
        if (text == alone.text) {
            expression.op = alone.op;
            return expression;
        }
    }
    // Longer operators first, so "<=" is not read as "<" and "=".
    struct Prefix {
        std::string_view text;
        NumberOp op;
    };
    for (const Prefix& prefix :
         {Prefix{"!=", NumberOp::NotEqual}, Prefix{"<=", NumberOp::LessEqual},
          Prefix{">=", NumberOp::GreaterEqual}, Prefix{"<", NumberOp::Less},
          Prefix{">", NumberOp::Greater}}) {
        // The first prefix that matches decides; a bad operand after it gives nullopt and no later
        // form is tried.
        if (StartsWith(text, prefix.text)) {
            expression.op = prefix.op;
            return ReadOperand(expression, text.substr(prefix.text.size()))
                       ? std::optional(expression)
                       : std::nullopt;
        }
    }
    // The blank separates "- 5", a decrease by 5, from "-5", a plain number. As this comes before
    // the range, "- 5..7" is read as a step whose operand "5..7" is not a number.
    if (text.size() > 1 && (text[0] == '+' || text[0] == '-') && IsBlank(text[1])) {
        expression.op = text[0] == '+' ? NumberOp::IncreasedBy : NumberOp::DecreasedBy;
        return ReadOperand(expression, text.substr(1)) ? std::optional(expression) : std::nullopt;
    }
    // The split is at the first "..", so a single decimal point does not end a number: "1.5..2.5"
    // gives "1.5" and "2.5".
    if (const auto dots = text.find(".."); dots != std::string_view::npos) {
        return ReadRange(expression, text.substr(0, dots), text.substr(dots + 2));
    }
    expression.op = NumberOp::Equal;
    return ReadOperand(expression, text) ? std::optional(expression) : std::nullopt;
}

bool Holds(const NumberExpression& e, NumberBits now, NumberBits before) {
    const NumberFormat& format = e.format;
    // These are settled on the bits before floats are decoded, so a NaN with the same bits is
    // unchanged, while a move from 0.0 to -0.0 is a change.
    switch (e.op) {
        case NumberOp::Any:
            return true;
        case NumberOp::Unchanged:
            return now == before;
        case NumberOp::Changed:
            return now != before;
        default:
            break;
    }
    if (format.IsFloat()) {
        const double v = FloatValue(format, now);
        const double b = FloatValue(format, before);
        switch (e.op) {
            case NumberOp::Equal:
            case NumberOp::Between:
                return e.low <= v && v <= e.high;
            case NumberOp::NotEqual:
                // Written as a negation so that NaN, for which both comparisons are false, counts
                // as not equal.
                return !(e.low <= v && v <= e.high);
            case NumberOp::Less:
                return v < e.low;
            case NumberOp::LessEqual:
                return v <= e.low;
            case NumberOp::Greater:
                return v > e.low;
            case NumberOp::GreaterEqual:
                return v >= e.low;
            case NumberOp::Increased:
                return v > b;
            case NumberOp::Decreased:
                return v < b;
            case NumberOp::IncreasedBy:
                // From 1 to 3.5 the difference is 2.5, which holds for "+ 2.5" with its span of
                // 2.45 to 2.55.
                return e.low <= v - b && v - b <= e.high;
            case NumberOp::DecreasedBy:
                return e.low <= b - v && b - v <= e.high;
            default:
                return false;
        }
    }
    const NumberBits mask = format.Mask();
    switch (e.op) {
        case NumberOp::Equal:
            return now == e.first;
        case NumberOp::NotEqual:
            return now != e.first;
        case NumberOp::Less:
            return Below(format, now, e.first);
        case NumberOp::LessEqual:
            // At most the operand means the operand does not lie below now; this way Below is the
            // only place that knows about signs.
            return !Below(format, e.first, now);
        case NumberOp::Greater:
            return Below(format, e.first, now);
        case NumberOp::GreaterEqual:
            return !Below(format, now, e.first);
        case NumberOp::Between:
            return !Below(format, now, e.first) && !Below(format, e.last, now);
        case NumberOp::Increased:
            return Below(format, before, now);
        case NumberOp::Decreased:
            return Below(format, now, before);
        case NumberOp::IncreasedBy:
            // The mask drops the borrow above the type's width: a byte going from 250 to 4 gives
            // 10, so "+ 10" holds across the wrap.
            return ((now - before) & mask) == e.first;
        case NumberOp::DecreasedBy:
            return ((before - now) & mask) == e.first;
        default:
            return false;
    }
}

}  // namespace kova
