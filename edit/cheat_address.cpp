// Addresses between the grammar and Cheat Engine's base with offsets.
#include <optional>
#include <string>
#include <utility>

#include "core/address_expression.h"
#include "core/codecs.h"
#include "edit/table_formats.h"

namespace kova::edit {

namespace {

// Only a plain number's digits depend on the view.
constexpr AddressSpace kSpace{ViewWidth::Bits64, {}};

// An offset as the file writes it, hex with an optional sign and 0x: read as
// a term of the grammar after a zero, so its digits follow the same rule.
std::optional<std::int64_t> OffsetOf(const std::string& text) {
    const std::string_view term = TrimBlanks(text);
    const bool hasSign = !term.empty() && (term[0] == '+' || term[0] == '-');
    const auto parsed = ParseAddressExpression((hasSign ? "0" : "0+") + std::string(term));
    return parsed ? std::optional(parsed->offset) : std::nullopt;
}

std::string OffsetText(std::int64_t offset) {
    const auto bits = static_cast<std::uint64_t>(offset);
    if (offset >= 0) {
        return ValueToHex(bits, 0);
    }
    // Appended, not "-" + text: GCC 12 at -O3 warns falsely of an
    // overlapping copy in operator+ of a literal and a temporary string.
    std::string text(1, '-');
    text += ValueToHex(0 - bits, 0);
    return text;
}

}  // namespace

std::optional<std::string> JoinCheatAddress(const CheatAddress& address) {
    std::optional<AddressExpression> expression = ParseAddressExpression(TrimBlanks(address.base));
    if (!expression || expression->levels.size() + address.offsets.size() > kMaxPointerLevels) {
        return std::nullopt;
    }
    for (auto offset = address.offsets.rbegin(); offset != address.offsets.rend(); ++offset) {
        const std::optional<std::int64_t> value = OffsetOf(*offset);
        if (!value) {
            return std::nullopt;
        }
        expression->levels.push_back(*value);
    }
    if (!address.offsets.empty()) {
        expression->plain = false;
    }
    std::string text = FormatAddressExpression(*expression, kSpace);
    return text.empty() ? std::nullopt : std::optional(std::move(text));
}

CheatAddress SplitCheatAddress(const std::string& address) {
    std::optional<AddressExpression> expression = ParseAddressExpression(address);
    if (!expression) {
        return {address, {}};
    }
    CheatAddress split;
    for (auto level = expression->levels.rbegin(); level != expression->levels.rend(); ++level) {
        split.offsets.push_back(OffsetText(*level));
    }
    expression->levels.clear();
    split.base = FormatAddressExpression(*expression, kSpace);
    if (split.base.empty()) {
        return {address, {}};
    }
    return split;
}

}  // namespace kova::edit
