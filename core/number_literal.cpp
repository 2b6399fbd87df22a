#include "core/number_literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kova {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexDigitValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

// Exponents are held within this; anything typed beyond it is far outside
// every type's range either way, and the sums below cannot overflow.
constexpr long kExponentLimit = 100000;

std::string WithoutLeadingZeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

// One less than a decimal digit string that is not zero.
std::string Decremented(std::string digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '0') {
            --*it;
            break;
        }
        *it = '9';
    }
    return WithoutLeadingZeros(digits);
}

// digits × 10^exponent, with a sign, rounded to the nearest float or double
// and widened to double. Past the largest finite value: infinity, or that
// value when saturate is set; below the smallest denormal: zero.
double Rounded(bool negative, const std::string& digits, long exponent, bool toFloat,
               bool saturate) {
    const double sign = negative ? -1.0 : 1.0;
    if (digits.empty()) {
        return sign * 0.0;
    }
    const std::string text = digits + "e" + std::to_string(exponent);
    const char* begin = text.data();
    const char* end = begin + text.size();
    double value = 0;
    std::from_chars_result result{};
    if (toFloat) {
        float single = 0;
        result = std::from_chars(begin, end, single);
        value = single;
    } else {
        result = std::from_chars(begin, end, value);
    }
    if (result.ec == std::errc::result_out_of_range) {
        // The digits' own magnitude tells which way it went out of range.
        const long magnitude = exponent + static_cast<long>(digits.size()) - 1;
        if (magnitude < 0) {
            return sign * 0.0;
        }
        const double largest =
            toFloat ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max();
        return sign * (saturate ? largest : std::numeric_limits<double>::infinity());
    }
    return sign * value;
}

}  // namespace

std::optional<NumberLiteral> ReadLiteral(std::string_view text) {
    NumberLiteral literal;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        if (!std::all_of(digits.begin(), digits.end(), IsHexDigit)) {
            return std::nullopt;
        }
        literal.hex = true;
        literal.digits = WithoutLeadingZeros(digits);
        return literal;
    }
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        literal.negative = text[at] == '-';
        ++at;
    }
    auto digitRun = [&] {
        const std::size_t from = at;
        while (at < text.size() && IsDigit(text[at])) {
            ++at;
        }
        return text.substr(from, at - from);
    };
    const std::string_view whole = digitRun();
    if (whole.empty()) {
        return std::nullopt;
    }
    std::string_view fraction;
    if (at < text.size() && text[at] == '.') {
        ++at;
        fraction = digitRun();
        if (fraction.empty()) {
            return std::nullopt;
        }
        literal.integral = false;
    }
    long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool negativeExponent = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            negativeExponent = text[at] == '-';
            ++at;
        }
        const std::string_view exponentDigits = digitRun();
        if (exponentDigits.empty()) {
            return std::nullopt;
        }
        for (const char c : exponentDigits) {
            exponent = std::min(exponent * 10 + (c - '0'), kExponentLimit);
        }
        if (negativeExponent) {
            exponent = -exponent;
        }
        literal.integral = false;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    literal.digits = WithoutLeadingZeros(std::string(whole) + std::string(fraction));
    literal.exponent = exponent - static_cast<long>(fraction.size());
    return literal;
}

std::optional<NumberBits> IntegerOf(const NumberLiteral& literal, const NumberFormat& format) {
    if (format.IsFloat() || !literal.integral) {
        return std::nullopt;
    }
    const std::size_t bits = format.Width() * 8;
    const NumberBits base = literal.hex ? 16 : 10;
    NumberBits magnitude = 0;
    for (const char c : literal.digits) {
        const auto digit = static_cast<NumberBits>(literal.hex ? HexDigitValue(c) : c - '0');
        if (magnitude > (~NumberBits{0} - digit) / base) {
            return std::nullopt;  // beyond 64 bits: no type holds it
        }
        magnitude = magnitude * base + digit;
    }
    if (literal.negative) {
        // Down to minus half the unsigned range: -128 for one byte.
        if (magnitude > NumberBits{1} << (bits - 1)) {
            return std::nullopt;
        }
        return (~magnitude + 1) & format.Mask();
    }
    if (magnitude > format.Mask()) {
        return std::nullopt;
    }
    return magnitude;
}

std::optional<double> FloatOf(const NumberLiteral& literal, const NumberFormat& format) {
    if (!format.IsFloat() || literal.hex) {
        return std::nullopt;
    }
    const double value = Rounded(literal.negative, literal.digits, literal.exponent,
                                 format.type == NumberType::Float, false);
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

FloatSpan ToleranceOf(const NumberLiteral& literal, NumberType roundTo) {
    const bool toFloat = roundTo == NumberType::Float;
    // With one more digit, the ends are the digits typed with a 5 behind
    // them, and one less than those with a 5 behind: exact in decimal, so
    // each end is rounded once.
    const long exponent = literal.exponent - 1;
    const std::string far = literal.digits + "5";
    if (literal.digits.empty()) {
        return {Rounded(true, far, exponent, toFloat, true),
                Rounded(false, far, exponent, toFloat, true)};
    }
    const std::string nearDigits = Decremented(literal.digits) + "5";
    const double near = Rounded(literal.negative, nearDigits, exponent, toFloat, true);
    const double farEnd = Rounded(literal.negative, far, exponent, toFloat, true);
    return literal.negative ? FloatSpan{farEnd, near} : FloatSpan{near, farEnd};
}

}  // namespace kova
