/*
 * Checks the small language in which a search condition on a number is typed: the text is parsed
 * for one number format, then tested against the bits in memory now and those of the last pass.
 * Most tests are tables handed to ExpectCases, which parses the expression, turns the two texts
 * into bits with Value and compares the answer of Holds. Integers are compared exactly and in
 * their signedness, while float equality, ranges and differences allow for the digits typed. The
 * last two tests look at parsing alone: what is refused, and which operator a text stands for.
 */
#include "core/number_expression.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kova {
namespace {

constexpr NumberType B1 = NumberType::Byte1, B2 = NumberType::Byte2, B4 = NumberType::Byte4,
                     B8 = NumberType::Byte8, F = NumberType::Float, D = NumberType::Double;

// Signed is the default. The choice matters for the same bits: the byte typed as 200 is -56 when
// signed, so "> 100" holds for it only in the unsigned format.
NumberFormat Format(NumberType type, bool isUnsigned = false) {
    return NumberFormat{type, isUnsigned, false};
}

// A value in memory, typed as the format shows it; "nan", "inf" and "-inf"
// for what no one can type, and "next:" or "prior:" before a float for its
// neighbour above or below.
NumberBits Value(const NumberFormat& format, const std::string& text) {
    const bool single = format.type == NumberType::Float;
    auto bits = [&](double value) -> NumberBits {
        // The value is narrowed to float before its bits are taken, so a Float gets the 4-byte
        // pattern, with zeros above it in the wider result.
        return single ? std::bit_cast<std::uint32_t>(static_cast<float>(value))
                      : std::bit_cast<std::uint64_t>(value);
    };
    if (text == "nan") {
        return bits(std::numeric_limits<double>::quiet_NaN());
    }
    if (text == "inf" || text == "-inf") {
        return bits(text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
    }
    for (const auto& [prefix, toward] :
         {std::pair{std::string("next:"), HUGE_VAL}, std::pair{std::string("prior:"), -HUGE_VAL}}) {
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this asks whether the text begins with the prefix.
        if (text.rfind(prefix, 0) == 0) {
            const auto base = ParseNumber(format, text.substr(prefix.size()));
            // A fatal assertion cannot be used in a function that returns a value. A bad text in a
            // table is recorded as a failure here, and the zero lets the function finish.
            EXPECT_TRUE(base.has_value()) << text;
            const double value = FloatValue(format, base.value_or(0));
            // The step has to be taken in the type under test. The double next to 97.45 is so
            // close that narrowing it to float would give the starting value back.
            return single
                       ? bits(std::nextafter(static_cast<float>(value), static_cast<float>(toward)))
                       : bits(std::nextafter(value, toward));
        }
    }
    const auto parsed = ParseNumber(format, text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(0);
}

struct Case {
    NumberFormat format;
    const char* expression;
    const char* now;
    // Rows whose operator does not look back carry "0" here; the value plays no part in their
    // result.
    const char* before;  // the value at the last pass
    bool holds;
};

void ExpectCases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.expression + "\" now " + c.now + " before " + c.before +
                     " as type " + std::to_string(static_cast<int>(c.format.type)) +
                     (c.format.isUnsigned ? " unsigned" : ""));
        const auto expression = ParseNumberExpression(c.expression, c.format);
        // This must be fatal because the next line reads the expression. It leaves the helper, so
        // the later rows of the same table are not run.
        ASSERT_TRUE(expression.has_value());
        EXPECT_EQ(Holds(*expression, Value(c.format, c.now), Value(c.format, c.before)), c.holds);
    }
}

TEST(NumberExpression, ComparesIntegersInTheirSignedness) {
    // A value may be typed in either notation as long as its bits fit: 255 equals -1 in a signed
    // byte, and -1 is 65535 in two unsigned ones. The 64-bit rows need true integer comparison,
    // since as doubles 18446744073709551614 and 18446744073709551615 would both round to 2^64 and
    // the first would not be less.
    ExpectCases({
        {Format(B1), "5", "5", "0", true},
        {Format(B1), "5", "6", "0", false},
        {Format(B1), " 255 ", "-1", "0", true},
        {Format(B1), "!= 5", "6", "0", true},
        {Format(B1), "!=5", "5", "0", false},
        {Format(B1), "< 0", "-1", "0", true},
        {Format(B1, true), "< 1", "255", "0", false},
        {Format(B1), "> 100", "200", "0", false},
        {Format(B1, true), "> 100", "200", "0", true},
        {Format(B1), "<=-128", "-128", "0", true},
        {Format(B1), ">= 127", "127", "0", true},
        {Format(B1), ">= 127", "-128", "0", false},
        {Format(B2), "1..3", "0", "0", false},
        {Format(B2), "1..3", "1", "0", true},
        {Format(B2), "1 .. 3", "3", "0", true},
        {Format(B2), "1..3", "4", "0", false},
        {Format(B2), "-3..-1", "-2", "0", true},
        {Format(B2), "-3..-1", "0", "0", false},
        {Format(B2, true), "65534..65535", "-1", "0", true},
        {Format(B4), "0x3E8", "1000", "0", true},
        {Format(B8), "<= -9223372036854775808", "-9223372036854775808", "0", true},
        {Format(B8), "< -9223372036854775807", "9223372036854775807", "0", false},
        {Format(B8, true), "> 18446744073709551614", "18446744073709551615", "0", true},
        {Format(B8, true), "< 9223372036854775808", "9223372036854775808", "0", false},
    });
}

TEST(NumberExpression, ComparesIntegersWithTheirValuesAtTheLastPass) {
    // A bare sign compares the two values in order, while a sign with an amount checks that the
    // difference is exactly that amount, modulo the width. From 250 a byte goes up by 10 to 260 -
    // 256 = 4, and the lowest signed 64-bit number minus 1 is the highest. A negative amount turns
    // the direction round: "+ -5" takes 5 to 0.
    ExpectCases({
        {Format(B4), "=", "5", "5", true},
        {Format(B4), "=", "5", "6", false},
        {Format(B4), "!=", "5", "6", true},
        {Format(B4), "+", "6", "5", true},
        {Format(B4), "+", "5", "5", false},
        {Format(B4), "-", "4", "5", true},
        // -128 after 127 fell, signed; rose, unsigned.
        {Format(B1), "+", "-128", "127", false},
        {Format(B1), "-", "-128", "127", true},
        {Format(B1, true), "+", "128", "127", true},
        {Format(B4), "+ 10", "15", "5", true},
        {Format(B4), "+  10", "16", "5", false},
        {Format(B4), "- 1", "4", "5", true},
        {Format(B4), "+ -5", "0", "5", true},
        // A counter that wraps around its width still went up by 10.
        {Format(B1, true), "+ 10", "4", "250", true},
        {Format(B8), "- 1", "9223372036854775807", "-9223372036854775808", true},
        {Format(B4), "?", "123", "-7", true},
    });
}

TEST(NumberExpression, TakesHalfAUnitOfTheLastDigitTypedForFloatEquality) {
    // The last digit typed sets the tolerance. "97.5" allows 0.05 either way, "97" allows 0.5, and
    // "97.50" allows 0.005 and so refuses 97.54. With an exponent the digit counts at its real
    // size: the 5 in "1.5e2" stands for tens, so 145 to 155 match. The ends act as if rounded to
    // the type compared, which is why the float nearest 97.45 still matches and the one below it
    // does not.
    ExpectCases({
        // Both ends of the tolerance belong to it; the next value past
        // either end does not.
        {Format(F), "97.5", "97.5", "0", true},
        {Format(F), "97.5", "97.45", "0", true},
        {Format(F), "97.5", "97.55", "0", true},
        {Format(F), "97.5", "prior:97.45", "0", false},
        {Format(F), "97.5", "next:97.55", "0", false},
        {Format(D), "97.5", "97.45", "0", true},
        {Format(D), "97.5", "97.55", "0", true},
        {Format(D), "97.5", "prior:97.45", "0", false},
        {Format(D), "97.5", "next:97.55", "0", false},
        {Format(F), "97", "96.5", "0", true},
        {Format(F), "97", "97.5", "0", true},
        {Format(F), "97", "96.49", "0", false},
        {Format(F), "1.5e2", "145", "0", true},
        {Format(F), "1.5e2", "155", "0", true},
        {Format(F), "1.5e2", "156", "0", false},
        {Format(F), "97.50", "97.54", "0", false},
        {Format(D), "-2.5", "-2.55", "0", true},
        {Format(D), "-2.5", "-2.56", "0", false},
        {Format(F), "0", "-0", "0", true},
        {Format(F), "0", "0.5", "0", true},
        {Format(F), "0", "-0.5", "0", true},
        {Format(F), "0.0", "0.06", "0", false},
        {Format(F), "!= 97.5", "97.5", "0", false},
        {Format(F), "!= 97.5", "97.6", "0", true},
        // Denormals: 1e-45 stands for 0.5e-45 to 1.5e-45, which as floats
        // are zero and the smallest denormal.
        {Format(F), "1e-45", "1e-45", "0", true},
        {Format(F), "1e-45", "0", "0", true},
        {Format(F), "1e-45", "3e-45", "0", false},
        {Format(D), "5e-324", "5e-324", "0", true},
        // The largest float is as far as the tolerance reaches.
        {Format(F), "3.4e38", "3.4028235e38", "0", true},
        {Format(F), "3.4e38", "inf", "0", false},
    });
}

TEST(NumberExpression, OrdersAndRangesFloats) {
    // Ordering uses the number exactly as typed: 97.49 is below 97.5 although equality would
    // accept it. Range ends widen by their own digits, so "1..2" reaches from 0.5 to 2.5 and
    // "1.0..2.0" from 0.95 to 2.05. Infinities take their usual place in the order.
    ExpectCases({
        {Format(F), "< 97.5", "97.49", "0", true},
        {Format(F), "< 97.5", "97.5", "0", false},
        {Format(F), "<= 97.5", "97.5", "0", true},
        {Format(D), "> 1e300", "inf", "0", true},
        {Format(D), ">= 0", "-0", "0", true},
        {Format(F), "> -1", "-inf", "0", false},
        // The ends of a range take the tolerance too.
        {Format(F), "1..2", "0.5", "0", true},
        {Format(F), "1..2", "2.5", "0", true},
        {Format(F), "1..2", "2.51", "0", false},
        {Format(F), "1.0..2.0", "2.06", "0", false},
        {Format(D), "-1e3..-5e2", "-750", "0", true},
    });
}

TEST(NumberExpression, ComparesFloatsWithTheirValuesAtTheLastPass) {
    // The tolerance applies to the difference: "+ 2.5" accepts a rise from 2.45 to 2.55, so 10 to
    // 12.54 holds and 10 to 12.56 does not. The row with 0.3 and 0.2 needs it, because in doubles
    // their difference is slightly under 0.1 and an exact comparison would fail.
    ExpectCases({
        {Format(F), "+", "10.5", "10", true},
        {Format(F), "-", "10.5", "10", false},
        {Format(F), "+ 2.5", "12.5", "10", true},
        {Format(F), "+ 2.5", "12.54", "10", true},
        {Format(F), "+ 2.5", "12.56", "10", false},
        {Format(D), "- 0.1", "0.2", "0.3", true},
        {Format(D), "- 1", "-1", "0", true},
        // Unchanged and changed are about bits: -0 is not 0, NaN is NaN.
        {Format(F), "=", "-0", "0", false},
        {Format(F), "!=", "-0", "0", true},
        {Format(D), "=", "nan", "nan", true},
        {Format(D), "!=", "nan", "1", true},
    });
}

TEST(NumberExpression, NaNInMemoryHoldsOnlyForAnyNotEqualAndAChange) {
    // Comparisons with NaN are false, so a test for inequality has to come out true by negating
    // equality. The last row has NaN as the earlier value, which rules out a rise just as a NaN
    // now does.
    for (const NumberType type : {F, D}) {
        ExpectCases({
            {Format(type), "?", "nan", "1", true},
            {Format(type), "!= 5", "nan", "1", true},
            {Format(type), "5", "nan", "1", false},
            {Format(type), "< 5", "nan", "1", false},
            {Format(type), "> 5", "nan", "1", false},
            {Format(type), "1..9", "nan", "1", false},
            {Format(type), "+", "nan", "1", false},
            {Format(type), "-", "nan", "1", false},
            {Format(type), "+ 1", "nan", "1", false},
            {Format(type), "- 1", "nan", "1", false},
            {Format(type), "+", "1", "nan", false},
        });
    }
}

TEST(NumberExpression, RefusesWhatIsNotAnExpressionOfTheType) {
    struct Refused {
        NumberFormat format;
        const char* expression;
    };
    // The type decides as much as the form. "256" fits no byte, signed or unsigned, though 255 is
    // accepted for a signed one; "1e2" is refused for an integer and "0x10" for a float. "1e39"
    // and "1e309" overflow float and double and are not turned into infinity. A range needs both
    // ends in rising order, and "=" takes no number, since equality is written as the number
    // alone.
    const Refused cases[] = {
        {Format(B4), ""},       {Format(B4), "  "},     {Format(B4), "abc"},  {Format(B4), "<"},
        {Format(B4), "< "},     {Format(B4), "5.."},    {Format(B4), "..5"},  {Format(B4), "= 5"},
        {Format(B4), "5 6"},    {Format(B4), "+5 5"},   {Format(B4), "!= x"}, {Format(B4), "2..1"},
        {Format(B4), "+ 1.5"},  {Format(B4), "- x"},    {Format(B4), "<< 5"}, {Format(B4), "1...5"},
        {Format(B4), "?5"},     {Format(B4), "1e2"},    {Format(B1), "256"},  {Format(B1), "< 256"},
        {Format(B1), "0..300"}, {Format(B1), "1..0"},   {Format(F), "inf"},   {Format(F), "nan"},
        {Format(F), "0x10"},    {Format(F), "1e39"},    {Format(F), "2..1"},  {Format(F), "1.."},
        {Format(D), "1e309"},   {Format(D), "- 1e309"},
    };
    for (const Refused& c : cases) {
        // The quotes in the message make the empty and the blank expression visible when one of
        // them fails.
        EXPECT_FALSE(ParseNumberExpression(c.expression, c.format).has_value())
            << '"' << c.expression << '"';
    }
}

TEST(NumberExpression, ReadsEachOperatorAndTellsWhichNeedEarlierValues) {
    struct Read {
        const char* expression;
        NumberOp op;
        bool needsEarlier;
    };
    // A blank after the sign changes the meaning: "+5" and "-5" are signed numbers to equal, while
    // "+ 5" is a rise by 5, and a tab serves as well as a space. "!=" likewise means changed when
    // it stands alone and not equal when a number follows.
    const Read cases[] = {
        {"?", NumberOp::Any, false},
        {"7", NumberOp::Equal, false},
        {"-5", NumberOp::Equal, false},
        {"+5", NumberOp::Equal, false},
        {"!= 7", NumberOp::NotEqual, false},
        {"<7", NumberOp::Less, false},
        {"<= 7", NumberOp::LessEqual, false},
        {"> 7", NumberOp::Greater, false},
        {">=7", NumberOp::GreaterEqual, false},
        {"1..7", NumberOp::Between, false},
        {"=", NumberOp::Unchanged, true},
        {" != ", NumberOp::Changed, true},
        {"+", NumberOp::Increased, true},
        {"-", NumberOp::Decreased, true},
        {"+ 5", NumberOp::IncreasedBy, true},
        {"-\t5", NumberOp::DecreasedBy, true},
    };
    for (const Read& c : cases) {
        const auto expression = ParseNumberExpression(c.expression, Format(B4));
        ASSERT_TRUE(expression.has_value()) << c.expression;
        EXPECT_EQ(expression->op, c.op) << c.expression;
        // The six operators marked true compare with the last pass, so they have no answer until
        // an earlier value exists. "?" and the comparisons with typed numbers can be used on a
        // first pass.
        EXPECT_EQ(NeedsEarlier(expression->op), c.needsEarlier) << c.expression;
    }
}

}  // namespace
}  // namespace kova
