// The compiled comparisons against Holds, one value at a time: every type
// in both signednesses and byte orders, every operator with operands that
// sit on the edges, over values that hold the type's extremes, zeros of
// both signs, denormals, NaN, infinities, the operands and their
// neighbours, packed and at every byte.
#include "search/number_compare.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kova::search {
namespace {

// The three nested loops give 6 types x 2 signednesses x 2 byte orders = 24 formats. Float and
// Double get the isUnsigned flag set both ways too, so nothing that handles them may depend on its
// being false.
std::vector<NumberFormat> EveryFormat() {
    std::vector<NumberFormat> formats;
    for (const NumberType type : {NumberType::Byte1, NumberType::Byte2, NumberType::Byte4,
                                  NumberType::Byte8, NumberType::Float, NumberType::Double}) {
        for (const bool isUnsigned : {false, true}) {
            for (const bool bigEndian : {false, true}) {
                formats.push_back({type, isUnsigned, bigEndian});
            }
        }
    }
    return formats;
}

// One list of 25 texts serves every integer width and signedness. A text that does not parse for a
// format is dropped by ExpressionsFor, and the test still demands at least 15 survivors per
// format, so at most 10 of these may be rejected anywhere.
const std::vector<std::string> kIntegerExpressions = {
    "?",     "0",     "-1",    "127",    "!= 0",   "< 0",      "< 100", "<= -128", "> 1",
    ">= -1", "0..0",  "-5..5", "1..200", "=",      "!=",       "+",     "-",       "+ 1",
    "- 1",   "+ 255", "- 0",   "0x7F",   "> 0x80", "-128..-1", "<= 255"};
// 1e-40 and 1e-45 are below the smallest normal float, so they exercise denormal operands for
// Float, while the same texts are ordinary numbers for Double. With 21 texts and a minimum of 15,
// at most 6 may fail to parse.
const std::vector<std::string> kFloatExpressions = {
    "?", "97.5", "0", "-0", "!= 0", "< 1.5", "<= -0",   "> 1e-40", ">= 2",  "-1.5..2.5", "1e30",
    "=", "!=",   "+", "-",  "+ 1",  "- 0.5", "+ 1e-45", "97",      "1.5e2", "-3.25e-3"};

// Values worth trying for the format, as bits: the edges of the type, and
// each expression's operands with their neighbours.
std::vector<NumberBits> EdgeValues(const NumberFormat& format,
                                   const std::vector<NumberExpression>& expressions) {
    const NumberBits mask = format.Mask();
    // For a one-byte format these are 0, 1, 0xFF, 0x7F, 0x80, 2 and 0xFE: both ends of the
    // unsigned range, and read as signed also -1, 127, -128 and -2.
    std::vector<NumberBits> values = {0, 1, mask, mask >> 1, (mask >> 1) + 1, 2, mask - 1};
    if (format.type == NumberType::Float) {
        // Given as bit patterns because the target memory holds bits: a NaN or -0 has to arrive
        // there exactly. 97.45 and 97.55 lie on either side of the operand 97.5 in
        // kFloatExpressions.
        for (const float f :
             {-0.0f, std::numeric_limits<float>::infinity(),
              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), 97.45f,
              97.55f, 1.5f, 2.0f}) {
            values.push_back(std::bit_cast<std::uint32_t>(f));
        }
    }
    if (format.type == NumberType::Double) {
        for (const double d :
             {-0.0, std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
              std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(), 97.45,
              97.55, 1.5, 2.0}) {
            values.push_back(std::bit_cast<std::uint64_t>(d));
        }
    }
    for (const NumberExpression& e : expressions) {
        for (const NumberBits operand : {e.first, e.last}) {
            // The arithmetic is on unsigned bits and may wrap before the mask cuts it to the
            // width. For a one-byte operand 0 the three values are 0xFF, 0 and 1.
            for (const NumberBits near : {operand - 1, operand, operand + 1}) {
                values.push_back(near & mask);
            }
        }
        if (format.IsFloat()) {
            for (const double bound : {e.low, e.high}) {
                // The bound is narrowed to the format's own precision first, so that adding or
                // subtracting 1 on the bits steps to the adjacent representable number: 1.5f is
                // 0x3FC00000, with neighbours 0x3FBFFFFF and 0x3FC00001. Below the bits of +0 the
                // step wraps to all ones, which is a NaN.
                const NumberBits bits =
                    format.type == NumberType::Float
                        ? std::bit_cast<std::uint32_t>(static_cast<float>(bound))
                        : std::bit_cast<std::uint64_t>(bound);
                for (const NumberBits near : {bits - 1, bits, bits + 1}) {
                    values.push_back(near & mask);
                }
            }
        }
    }
    return values;
}

// Parses the list that suits the format and silently leaves out what the parser refuses, so the
// result differs in length between formats. The caller checks that length, or a parser that
// refused everything would make the test pass without comparing anything.
std::vector<NumberExpression> ExpressionsFor(const NumberFormat& format) {
    std::vector<NumberExpression> expressions;
    for (const std::string& text : format.IsFloat() ? kFloatExpressions : kIntegerExpressions) {
        if (const auto expression = ParseNumberExpression(text, format)) {
            expressions.push_back(*expression);
        }
    }
    return expressions;
}

// Memory holding count values at the stride, now and before: edge values,
// random ones, and pairs apart by each expression's operand.
struct Memory {
    std::vector<std::uint8_t> now;
    std::vector<std::uint8_t> before;
};

Memory MemoryFor(const NumberFormat& format, const std::vector<NumberExpression>& expressions,
                 std::size_t stride, std::mt19937_64& random) {
    const std::vector<NumberBits> edges = EdgeValues(format, expressions);
    const std::size_t width = format.Width();
    const std::size_t count = 700;
    Memory memory;
    // The last value starts at (count - 1) * stride and takes width bytes; 8 further bytes follow
    // that belong to no position. For four-byte values that is 2808 bytes packed and 711 at every
    // byte. The test subtracts the same 8 to get the position count back, so both places must
    // change together.
    memory.now.resize((count - 1) * stride + width + 8);
    memory.before.resize(memory.now.size());
    // Both buffers are filled with random bytes first because the loop below skips positions, and
    // those must hold varied values too.
    for (auto& byte : memory.now) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (auto& byte : memory.before) {
        byte = static_cast<std::uint8_t>(random());
    }
    // Packed values are written whole; at every byte, each overlaps the next
    // ones, so only some survive as written, which is as good a mix.
    for (std::size_t k = 0; k < count; k += 1 + random() % 3) {
        // Half the earlier values are edges and half are random 64-bit numbers, cut to the width
        // when stored. The switch then derives the current value from the earlier one in three
        // cases of four: equal, or apart by an operand in either direction. Independent random
        // values would almost never satisfy "=" or "+ 1" in the wide types.
        const NumberBits before = random() % 2 == 0 ? edges[random() % edges.size()] : random();
        NumberBits now = edges[random() % edges.size()];
        switch (random() % 4) {
            case 0:
                now = before;
                break;
            case 1:
                now = before + expressions[random() % expressions.size()].first;
                break;
            case 2:
                now = before - expressions[random() % expressions.size()].first;
                break;
            default:
                break;
        }
        StoreNumber(format, before & format.Mask(),
                    std::span(memory.before).subspan(k * stride, width));
        StoreNumber(format, now & format.Mask(), std::span(memory.now).subspan(k * stride, width));
    }
    return memory;
}

TEST(NumberComparison, AgreesWithHoldsOnEveryFormatAndOperator) {
    // The fixed seed makes a failure repeatable. One generator runs through all formats and
    // strides, so an added draw or expression changes the data of everything after it.
    std::mt19937_64 random(20261215);
    for (const NumberFormat& format : EveryFormat()) {
        const std::vector<NumberExpression> expressions = ExpressionsFor(format);
        ASSERT_GE(expressions.size(), 15u);
        const std::size_t width = format.Width();
        // Stride width is the packed case and stride 1 has overlapping values. For one-byte types
        // the two are the same, and the case simply runs twice on different data.
        for (const std::size_t stride : {width, std::size_t{1}}) {
            const Memory memory = MemoryFor(format, expressions, stride, random);
            // This comes to 700 for every width and stride, for example (2808 - 8 - 4) / 4 + 1 for
            // packed four-byte values.
            const std::size_t positions = (memory.now.size() - 8 - width) / stride + 1;
            for (const NumberExpression& expression : expressions) {
                SCOPED_TRACE(testing::Message()
                             << "type " << static_cast<int>(format.type) << " unsigned "
                             << format.isUnsigned << " big endian " << format.bigEndian
                             << " stride " << stride << " op " << static_cast<int>(expression.op));
                const NumberComparison comparison(expression);
                // Bits past the last position must come out cleared.
                std::vector<std::uint64_t> marks((positions + 63) / 64, ~std::uint64_t{0});
                const std::size_t count = comparison.Mark(memory.now.data(), memory.before.data(),
                                                          stride, positions, marks.data());
                std::size_t expected = 0;
                std::size_t mismatches = 0;
                std::size_t firstHolding = positions;
                for (std::size_t k = 0; k < positions; ++k) {
                    const auto at = k * stride;
                    const bool holds = Holds(
                        expression, LoadNumber(format, std::span(memory.now).subspan(at, width)),
                        LoadNumber(format, std::span(memory.before).subspan(at, width)));
                    // Position k is bit k % 64 of word k / 64, lowest bit first: position 130 is
                    // bit 2 of word 2.
                    const bool marked = ((marks[k / 64] >> (k % 64)) & 1) != 0;
                    mismatches += holds != marked ? 1 : 0;
                    expected += holds ? 1 : 0;
                    EXPECT_EQ(comparison.Test(memory.now.data() + at, memory.before.data() + at),
                              holds)
                        << "position " << k;
                    // Find is given no earlier memory, so its expected hit is worked out with an
                    // earlier value of 0. Positions 0 to 2 are passed over because the search
                    // below begins at the fourth, and firstHolding staying at positions means that
                    // nothing holds.
                    const bool holdsAlone =
                        Holds(expression,
                              LoadNumber(format, std::span(memory.now).subspan(at, width)), 0);
                    if (holdsAlone && firstHolding == positions && k >= 3) {
                        firstHolding = k;
                    }
                }
                EXPECT_EQ(mismatches, 0u);
                EXPECT_EQ(count, expected);
                if (positions % 64 != 0) {
                    EXPECT_EQ(marks.back() >> (positions % 64), 0u);
                }
                // Operators that compare with an earlier value are left out, as Find has no
                // parameter for one.
                if (!NeedsEarlier(expression.op)) {
                    // From the fourth position on, as a scan resumes past a hit.
                    const std::size_t end = positions * stride;
                    const std::size_t found =
                        comparison.Find(memory.now.data(), 3 * stride, end, stride);
                    EXPECT_EQ(found, firstHolding == positions ? end : firstHolding * stride);
                }
            }
        }
    }
}

TEST(NumberComparison, FindGivesTheEndWhenNothingHoldsOrTheStretchIsEmpty) {
    NumberFormat format;
    const auto equal = ParseNumberExpression("5", format);
    ASSERT_TRUE(equal);
    const NumberComparison comparison(*equal);
    const std::vector<std::uint8_t> zeros(64);
    // The end of 61 fits four-byte values in 64 bytes: the last start is 60, and its value ends
    // with the buffer. The second call has an empty stretch and must return its end, 8, without a
    // hit.
    EXPECT_EQ(comparison.Find(zeros.data(), 0, 61, 4), 61u);
    EXPECT_EQ(comparison.Find(zeros.data(), 8, 8, 4), 8u);
    std::vector<std::uint8_t> five(zeros);
    five[41] = 5;
    // The value is little-endian, so it equals 5 only where the 5 is its lowest byte. At 38 the
    // same byte is the highest one and the value is 0x05000000, so the search must go on to 41.
    EXPECT_EQ(comparison.Find(five.data(), 0, 61, 1), 41u);
    EXPECT_EQ(comparison.Find(five.data(), 0, 61, 4), 61u);  // 41 is not a multiple of 4
}

}  // namespace
}  // namespace kova::search
