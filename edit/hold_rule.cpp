#include "edit/hold_rule.h"

#include "core/codecs.h"

namespace kova::edit {

bool HoldRule::Allows(NumberBits found) const {
    return kind != HoldKind::Exactly && Holds(bound, found, 0);
}

std::optional<HoldRule> ParseHoldRule(std::string_view text, const NumberFormat& format) {
    // The searches' reading of an expression decides what was typed, so a
    // hold reads operators, blanks and numbers exactly as they do.
    const auto expression = ParseNumberExpression(text, format);
    if (!expression) {
        return std::nullopt;
    }
    HoldRule rule;
    rule.format = format;
    rule.bound = *expression;
    std::string_view number = TrimBlanks(text);
    switch (expression->op) {
        case NumberOp::Equal:
            rule.kind = HoldKind::Exactly;
            break;
        case NumberOp::GreaterEqual:
            rule.kind = HoldKind::AtLeast;
            number.remove_prefix(2);
            break;
        case NumberOp::LessEqual:
            rule.kind = HoldKind::AtMost;
            number.remove_prefix(2);
            break;
        default:
            return std::nullopt;
    }
    // The bits to write: a float's equality in an expression is a span
    // around the number, the number itself is what a hold writes.
    const auto value = ParseNumber(format, number);
    if (!value) {
        return std::nullopt;
    }
    rule.value = *value;
    return rule;
}

}  // namespace kova::edit
