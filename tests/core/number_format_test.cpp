#include "core/number_format.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kova {
namespace {

constexpr NumberFormat Format(NumberType type, bool isUnsigned = false, bool bigEndian = false) {
    return NumberFormat{type, isUnsigned, bigEndian};
}

constexpr NumberBits FloatBits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

constexpr NumberBits DoubleBits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

// --- Bytes to value and value to text -------------------------------------

TEST(NumberFormatLoad, ReadsTheTypesWidthInItsByteOrderAndShowsItAsAUserReadsIt) {
    struct Case {
        NumberFormat format;
        std::vector<std::uint8_t> bytes;
        NumberBits value;
        const char* text;
    };
    const NumberType B1 = NumberType::Byte1, B2 = NumberType::Byte2, B4 = NumberType::Byte4,
                     B8 = NumberType::Byte8, F = NumberType::Float, D = NumberType::Double;
    const Case cases[] = {
        {Format(B1), {0xFF, 0x11}, 0xFF, "-1"},
        {Format(B1, true), {0xFF, 0x11}, 0xFF, "255"},
        {Format(B1), {0x80}, 0x80, "-128"},
        {Format(B1), {0x7F}, 0x7F, "127"},
        {Format(B2), {0x34, 0x12, 0xAA}, 0x1234, "4660"},
        {Format(B2, false, true), {0x12, 0x34, 0xAA}, 0x1234, "4660"},
        {Format(B2), {0x00, 0x80}, 0x8000, "-32768"},
        {Format(B2, true), {0xFF, 0xFF}, 0xFFFF, "65535"},
        {Format(B4), {0xE8, 0x03, 0x00, 0x00, 0x55}, 1000, "1000"},
        {Format(B4, false, true), {0x00, 0x00, 0x03, 0xE8}, 1000, "1000"},
        {Format(B4), {0x00, 0x00, 0x00, 0x80}, 0x80000000, "-2147483648"},
        {Format(B4, true), {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, "4294967295"},
        {Format(B8), {0, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000000, "-9223372036854775808"},
        {Format(B8, true), {0, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000000, "9223372036854775808"},
        {Format(B8, true),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         0xFFFFFFFFFFFFFFFF,
         "18446744073709551615"},
        {Format(B8, false, true),
         {1, 2, 3, 4, 5, 6, 7, 8},
         0x0102030405060708,
         "72623859790382856"},
        {Format(F), {0x00, 0x00, 0xC3, 0x42}, FloatBits(97.5F), "97.5"},
        {Format(F, false, true), {0x42, 0xC3, 0x00, 0x00}, FloatBits(97.5F), "97.5"},
        {Format(F), {0x00, 0x00, 0x00, 0x80}, FloatBits(-0.0F), "-0"},
        {Format(F), {0x01, 0x00, 0x00, 0x00}, 1, "1e-45"},
        {Format(F),
         {0x00, 0x00, 0x80, 0x7F},
         FloatBits(std::numeric_limits<float>::infinity()),
         "inf"},
        {Format(F),
         {0x00, 0x00, 0x80, 0xFF},
         FloatBits(-std::numeric_limits<float>::infinity()),
         "-inf"},
        {Format(F), {0x01, 0x00, 0xC0, 0xFF}, 0xFFC00001, "nan"},
        {Format(F), {0xCD, 0xCC, 0xCC, 0x3D}, FloatBits(0.1F), "0.1"},
        {Format(D), {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, DoubleBits(0.1), "0.1"},
        {Format(D), {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, DoubleBits(std::nan("")), "nan"},
        {Format(D, false, true),
         {0x44, 0x15, 0xAF, 0x1D, 0x78, 0xB5, 0x8C, 0x40},
         DoubleBits(1e20),
         "1e+20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LoadNumber(c.format, c.bytes), c.value);
        EXPECT_EQ(FormatNumber(c.format, c.value), c.text);
        // Stored back, exactly the type's width of bytes, nothing past it.
        std::vector<std::uint8_t> stored(c.bytes.size() + 1, 0xEE);
        StoreNumber(c.format, c.value, stored);
        std::vector<std::uint8_t> expected(c.bytes.begin(),
                                           c.bytes.begin() + static_cast<long>(c.format.Width()));
        expected.resize(stored.size(), 0xEE);
        EXPECT_EQ(stored, expected);
    }
}

// --- Text to value --------------------------------------------------------

TEST(NumberFormatParse, TakesANumberThatFitsTheTypeAndNothingElse) {
    struct Case {
        NumberFormat format;
        const char* text;
        std::optional<NumberBits> value;
    };
    const NumberType B1 = NumberType::Byte1, B2 = NumberType::Byte2, B4 = NumberType::Byte4,
                     B8 = NumberType::Byte8, F = NumberType::Float, D = NumberType::Double;
    const Case cases[] = {
        // Signed or unsigned, both spellings of the same bits fit.
        {Format(B1), "255", 0xFF},
        {Format(B1), "-1", 0xFF},
        {Format(B1, true), "-1", 0xFF},
        {Format(B1), "-128", 0x80},
        {Format(B1), "256", std::nullopt},
        {Format(B1), "-129", std::nullopt},
        {Format(B1), "+5", 5},
        {Format(B1), "-0", 0},
        {Format(B1), "0x7f", 0x7F},
        {Format(B1), "0XFF", 0xFF},
        {Format(B1), "0x100", std::nullopt},
        {Format(B2), "65535", 0xFFFF},
        {Format(B2), "-32768", 0x8000},
        {Format(B2), "-32769", std::nullopt},
        {Format(B4), "  1000 ", 1000},
        {Format(B4), "4294967295", 0xFFFFFFFF},
        {Format(B4), "4294967296", std::nullopt},
        {Format(B4), "-2147483648", 0x80000000},
        {Format(B4), "00000000000000000000000000042", 42},
        {Format(B8), "18446744073709551615", 0xFFFFFFFFFFFFFFFF},
        {Format(B8), "18446744073709551616", std::nullopt},
        {Format(B8), "-9223372036854775808", 0x8000000000000000},
        {Format(B8), "-9223372036854775809", std::nullopt},
        {Format(B8), "0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFF},
        {Format(B8), "0x1FFFFFFFFFFFFFFFF", std::nullopt},
        // Not integers, or not numbers at all.
        {Format(B4), "1.5", std::nullopt},
        {Format(B4), "1e3", std::nullopt},
        {Format(B4), "-0x5", std::nullopt},
        {Format(B4), "0x", std::nullopt},
        {Format(B4), "0xG", std::nullopt},
        {Format(B4), "", std::nullopt},
        {Format(B4), "-", std::nullopt},
        {Format(B4), "1 2", std::nullopt},
        {Format(B4), "12a", std::nullopt},
        {Format(B4), "--1", std::nullopt},
        // Floats: rounded to the type, finite.
        {Format(F), "97.5", FloatBits(97.5F)},
        {Format(F), "-2e3", FloatBits(-2000.0F)},
        {Format(F), "0.1", FloatBits(0.1F)},
        {Format(F), "-0", FloatBits(-0.0F)},
        {Format(F), "1E+2", FloatBits(100.0F)},
        {Format(F), "3.4028235e38", FloatBits(std::numeric_limits<float>::max())},
        {Format(F), "1e39", std::nullopt},
        {Format(F), "1e-45", 1},
        {Format(F), "1e-50", 0},
        {Format(F), "1e999999999999", std::nullopt},
        {Format(F), "1e-999999999999", 0},
        {Format(F), "inf", std::nullopt},
        {Format(F), "nan", std::nullopt},
        {Format(F), "0x10", std::nullopt},
        {Format(F), "1.", std::nullopt},
        {Format(F), ".5", std::nullopt},
        {Format(F), "1e", std::nullopt},
        {Format(F), "1.5.2", std::nullopt},
        {Format(D), "1e39", DoubleBits(1e39)},
        {Format(D), "1e309", std::nullopt},
        {Format(D), "4.9e-324", 1},
        {Format(D), "0.30000000000000004", DoubleBits(0.1 + 0.2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" as type " +
                     std::to_string(static_cast<int>(c.format.type)));
        EXPECT_EQ(ParseNumber(c.format, c.text), c.value);
    }
}

TEST(NumberFormatParse, ReadsBackEveryValueItShows) {
    std::mt19937_64 random(20261214);
    for (const NumberType type : {NumberType::Byte1, NumberType::Byte2, NumberType::Byte4,
                                  NumberType::Byte8, NumberType::Float, NumberType::Double}) {
        for (const bool isUnsigned : {false, true}) {
            const NumberFormat format = Format(type, isUnsigned);
            for (int i = 0; i < 2000; ++i) {
                const NumberBits value = random() & format.Mask();
                const std::string text = FormatNumber(format, value);
                if (text == "nan" || text == "inf" || text == "-inf") {
                    continue;
                }
                ASSERT_EQ(ParseNumber(format, text), value) << text;
            }
        }
    }
}

}  // namespace
}  // namespace kova
