#include "core/address_expression.h"

#include <algorithm>

#include "core/codecs.h"

namespace kova {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

// Where a bare token (an unquoted name or a number) ends.
bool EndsToken(char c) {
    return IsBlank(c) || c == '+' || c == '-' || c == '[' || c == ']' || c == '"';
}

std::string_view WithoutHexPrefix(std::string_view token) {
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        token.remove_prefix(2);
    }
    return token;
}

// Whether a bare token is written as a number rather than a name: hex digits,
// or 0x and hex digits. "0x" alone counts too, so that it is refused as a
// number instead of being read as a module.
bool LooksLikeNumber(std::string_view token) {
    const std::string_view digits = WithoutHexPrefix(token);
    return std::all_of(digits.begin(), digits.end(), IsHexDigit);
}

std::optional<std::uint64_t> NumberOf(std::string_view token) {
    const std::string_view digits = WithoutHexPrefix(token);
    if (digits.empty() || digits.size() > 16 ||
        !std::all_of(digits.begin(), digits.end(), IsHexDigit)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = value << 4 | static_cast<std::uint64_t>(HexDigitValue(c));
    }
    return value;
}

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return at_ == text_.size(); }
    char Peek() const { return AtEnd() ? '\0' : text_[at_]; }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(text_[at_])) {
            ++at_;
        }
    }

    // The character c and the blanks after it.
    bool Take(char c) {
        if (AtEnd() || text_[at_] != c) {
            return false;
        }
        ++at_;
        SkipBlanks();
        return true;
    }

    bool TakeQuote() {
        if (Peek() != '"') {
            return false;
        }
        ++at_;
        return true;
    }

    std::string_view BareToken() {
        const std::size_t from = at_;
        while (!AtEnd() && !EndsToken(text_[at_])) {
            ++at_;
        }
        return text_.substr(from, at_ - from);
    }

    // The name between double quotes, the opening one already taken; none
    // when it is empty, unclosed or holds a control character.
    std::optional<std::string_view> QuotedName() {
        const std::size_t close = text_.find('"', at_);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = text_.substr(at_, close - at_);
        at_ = close + 1;
        if (name.empty() || std::any_of(name.begin(), name.end(), IsControl)) {
            return std::nullopt;
        }
        SkipBlanks();
        return name;
    }

    // ('+' | '-') hex terms, added to sum modulo 2^64; whether any stood there.
    std::optional<bool> Terms(std::int64_t& sum) {
        bool any = false;
        while (Peek() == '+' || Peek() == '-') {
            const bool minus = Peek() == '-';
            Take(Peek());
            const auto value = NumberOf(BareToken());
            if (!value) {
                return std::nullopt;
            }
            SkipBlanks();
            const auto total = static_cast<std::uint64_t>(sum);
            sum = static_cast<std::int64_t>(minus ? total - *value : total + *value);
            any = true;
        }
        return any;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// "+X" or "-X" for a nonzero offset; the magnitude of INT64_MIN is 2^63,
// which only the unsigned negation gives.
std::string Term(std::int64_t offset) {
    if (offset == 0) {
        return {};
    }
    const auto bits = static_cast<std::uint64_t>(offset);
    // Appended, not "+" + text: GCC 12 at -O3 warns falsely of an
    // overlapping copy in operator+ of a literal and a temporary string.
    std::string term(1, offset > 0 ? '+' : '-');
    term += ValueToHex(offset > 0 ? bits : 0 - bits, 0);
    return term;
}

}  // namespace

std::optional<AddressExpression> ParseAddressExpression(std::string_view text) {
    // The grammar nests only at the front: '[' ... '[' primary terms
    // (']' terms) ... ']', so one pass with a count of the open brackets
    // reads it, however deep a hostile text goes.
    Cursor cursor(text);
    cursor.SkipBlanks();
    std::size_t depth = 0;
    while (cursor.Take('[')) {
        if (++depth > kMaxPointerLevels) {
            return std::nullopt;
        }
    }
    AddressExpression expression;
    if (cursor.TakeQuote()) {
        const auto name = cursor.QuotedName();
        if (!name) {
            return std::nullopt;
        }
        expression.module = *name;
    } else {
        const std::string_view token = cursor.BareToken();
        if (token.empty()) {
            return std::nullopt;
        }
        if (LooksLikeNumber(token)) {
            const auto number = NumberOf(token);
            if (!number) {
                return std::nullopt;
            }
            expression.number = *number;
        } else {
            if (std::any_of(token.begin(), token.end(), IsControl)) {
                return std::nullopt;
            }
            expression.module = token;
        }
        cursor.SkipBlanks();
    }
    const auto terms = cursor.Terms(expression.offset);
    if (!terms) {
        return std::nullopt;
    }
    expression.levels.reserve(depth);
    for (std::size_t level = 0; level < depth; ++level) {
        if (!cursor.Take(']')) {
            return std::nullopt;
        }
        expression.levels.push_back(0);
        if (!cursor.Terms(expression.levels.back())) {
            return std::nullopt;
        }
    }
    if (!cursor.AtEnd()) {
        return std::nullopt;
    }
    expression.plain = depth == 0 && expression.module.empty() && !*terms;
    return expression;
}

std::optional<std::string> QuoteModuleName(std::string_view name) {
    if (name.empty() ||
        std::any_of(name.begin(), name.end(), [](char c) { return c == '"' || IsControl(c); })) {
        return std::nullopt;
    }
    if (LooksLikeNumber(name) || std::any_of(name.begin(), name.end(), EndsToken)) {
        std::string quoted(1, '"');
        quoted += name;
        quoted += '"';
        return quoted;
    }
    return std::string(name);
}

std::string FormatAddressExpression(const AddressExpression& expression,
                                    const AddressSpace& space) {
    std::string base;
    if (!expression.module.empty()) {
        const auto name = QuoteModuleName(expression.module);
        if (!name) {
            return {};
        }
        base = *name;
    } else if (expression.plain && expression.offset == 0 && expression.levels.empty()) {
        return space.Hex(expression.number);
    } else {
        base = ValueToHex(expression.number, 0);
    }
    std::string text(expression.levels.size(), '[');
    text += base;
    text += Term(expression.offset);
    for (const std::int64_t level : expression.levels) {
        text += ']';
        text += Term(level);
    }
    return text;
}

}  // namespace kova
