#include "core/address_expression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kova {

void PrintTo(const AddressExpression& e, std::ostream* out) {
    *out << "{module \"" << e.module << "\" number " << std::hex << e.number << " offset "
         << e.offset << " levels";
    for (const std::int64_t level : e.levels) {
        *out << ' ' << level;
    }
    *out << std::dec << (e.plain ? " plain}" : "}");
}

namespace {

using namespace std::string_literals;

constexpr AddressSpace kSpace64{ViewWidth::Bits64, {}};
constexpr AddressSpace kSpace32{ViewWidth::Bits32, {}};
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

AddressExpression Number(Address number, std::int64_t offset = 0,
                         std::vector<std::int64_t> levels = {}, bool plain = false) {
    return AddressExpression{"", number, offset, std::move(levels), plain};
}

AddressExpression InModule(std::string module, std::int64_t offset = 0,
                           std::vector<std::int64_t> levels = {}) {
    return AddressExpression{std::move(module), 0, offset, std::move(levels), false};
}

std::string Nested(const std::string& open, std::size_t times, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += open;
    }
    text += "m";
    for (std::size_t i = 0; i < times; ++i) {
        text += close;
    }
    return text;
}

TEST(AddressExpression, ReadsEveryFormOfTheGrammar) {
    struct Case {
        std::string text;
        AddressExpression expected;
    };
    const Case cases[] = {
        {"55D0C0A01230", Number(0x55D0C0A01230, 0, {}, true)},
        {"0x1451C2478", Number(0x1451C2478, 0, {}, true)},
        {"0XabcDEF", Number(0xABCDEF, 0, {}, true)},
        {"\t 1234 ", Number(0x1234, 0, {}, true)},
        {"FFFFFFFFFFFFFFFF", Number(~Address{0}, 0, {}, true)},
        {"0000000000000001", Number(1, 0, {}, true)},
        // Terms are summed, so only a number alone is plain.
        {"1000+20-8", Number(0x1000, 0x18)},
        {"1000+0", Number(0x1000)},
        {"ninvaders+5230", InModule("ninvaders", 0x5230)},
        {"game.exe + 1A2B0", InModule("game.exe", 0x1A2B0)},
        {"\"game.exe\"-10", InModule("game.exe", -0x10)},
        {"\"Game.EXE\"", InModule("Game.EXE")},
        {"\"ld-linux-x86-64.so.2\"+3F0", InModule("ld-linux-x86-64.so.2", 0x3F0)},
        {"\" a b \"", InModule(" a b ")},
        // A bare token of hex digits is a number; quoted, a name.
        {"abc", Number(0xABC, 0, {}, true)},
        {"\"abc\"", InModule("abc")},
        {"\"[x]+\"+1", InModule("[x]+", 1)},
        {"libc.so.6", InModule("libc.so.6")},
        {"0x1G", InModule("0x1G")},
        {"ゲーム.exe+4", InModule("ゲーム.exe", 4)},
        {"[[game.exe+1A2B0]+18]+40", InModule("game.exe", 0x1A2B0, {0x18, 0x40})},
        {" [ [ game.exe + 1A2B0 ] + 18 ] + 40 ", InModule("game.exe", 0x1A2B0, {0x18, 0x40})},
        {"[player_stats]+10", InModule("player_stats", 0, {0x10})},
        {"[[1000]]", Number(0x1000, 0, {0, 0})},
        {"[1000]-8+8", Number(0x1000, 0, {0})},
        {"[1000-1]-0x10", Number(0x1000, -1, {-0x10})},
        // Sums wrap at 2^64.
        {"m+FFFFFFFFFFFFFFFF", InModule("m", -1)},
        {"g-8000000000000000", InModule("g", kInt64Min)},
        {"g+7FFFFFFFFFFFFFFF+1", InModule("g", kInt64Min)},
        {"g+1-2", InModule("g", -1)},
        {Nested("[", kMaxPointerLevels, "]"),
         InModule("m", 0, std::vector<std::int64_t>(kMaxPointerLevels, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(ParseAddressExpression(c.text), c.expected);
    }
}

TEST(AddressExpression, RefusesWhatTheGrammarDoesNot) {
    const std::string refused[] = {
        "",
        "   ",
        "0x",
        "0x+10",
        "12345678901234567",
        "0x12345678901234567",
        "game.exe+",
        "game.exe+0x",
        "game.exe+xyz",
        "game.exe+10z",
        "game.exe + -5",
        "game.exe++5",
        "+10",
        "-10",
        "game.exe 10",
        "game.exe+1 2",
        "m n",
        "ld-linux.so",
        "\"\"",
        "\"\"+10",
        "\"game.exe",
        "\"game.exe\"x",
        "\"a\"\"b\"",
        "\"a\tb\"",
        "\"a\nb\"",
        "m\x01",
        "m\x7F+1",
        "[game.exe",
        "game.exe]",
        "[game.exe]]",
        "[[game.exe]",
        "[]",
        "[game.exe][1]",
        "[game.exe]+[1]",
        "game.exe[1]",
        "1000+20\n",
        "10\0"s,
        Nested("[", kMaxPointerLevels + 1, "]"),
        std::string(100000, '['),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(testing::Message() << '"' << text.substr(0, 40) << '"');
        EXPECT_EQ(ParseAddressExpression(text), std::nullopt);
    }
}

TEST(AddressExpression, QuotesNamesOnlyWhereTheGrammarNeedsIt) {
    struct Case {
        std::string name;
        std::optional<std::string> written;
    };
    const Case cases[] = {
        {"ninvaders", "ninvaders"},
        {"game.exe", "game.exe"},
        {"Game.EXE", "Game.EXE"},
        {"libc.so.6", "libc.so.6"},
        {"ゲーム.exe", "ゲーム.exe"},
        {"0x1G", "0x1G"},
        // Read bare, these would be numbers or end early.
        {"abc", "\"abc\""},
        {"DEADBEEF", "\"DEADBEEF\""},
        {"12345678901234567", "\"12345678901234567\""},
        {"0x", "\"0x\""},
        {"0x1F", "\"0x1F\""},
        {"ld-linux-x86-64.so.2", "\"ld-linux-x86-64.so.2\""},
        {"a+b", "\"a+b\""},
        {"my game", "\"my game\""},
        {"[x]", "\"[x]\""},
        // No quoting can hold these.
        {"", std::nullopt},
        {"say\"hi\"", std::nullopt},
        {"tab\there", std::nullopt},
        {"line\n", std::nullopt},
        {"nul\0"s, std::nullopt},
        {"del\x7F", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.name + "\"");
        const auto written = QuoteModuleName(c.name);
        EXPECT_EQ(written, c.written);
        if (written) {
            EXPECT_EQ(ParseAddressExpression(*written), InModule(c.name));
        }
    }
}

TEST(AddressExpression, FormatsMinimalUpperCaseHex) {
    struct Case {
        AddressExpression expression;
        std::string text;
    };
    const Case cases[] = {
        {Number(0x55D0C0A01230, 0, {}, true), "55D0C0A01230"},
        {Number(0x1234, 0, {}, true), "000000001234"},
        {Number(0x1000, 0x18), "1000+18"},
        {Number(0x1000), "1000"},
        {Number(0, 0, {0}), "[0]"},
        {InModule("ninvaders", 0x5230), "ninvaders+5230"},
        {InModule("game.exe", -0x10), "game.exe-10"},
        {InModule("abc", 0xabc), "\"abc\"+ABC"},
        {InModule("game.exe", 0x1A2B0, {0x18, 0x40}), "[[game.exe+1A2B0]+18]+40"},
        {InModule("game.exe", 0, {0, -8}), "[[game.exe]]-8"},
        {InModule("g", kInt64Min), "g-8000000000000000"},
        {InModule("g", std::numeric_limits<std::int64_t>::max()), "g+7FFFFFFFFFFFFFFF"},
        {InModule("g", 0, {kInt64Min}), "[g]-8000000000000000"},
        {InModule("say\"hi\""), ""},
        {InModule("nul\0"s, 0, {8}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatAddressExpression(c.expression, kSpace64), c.text);
    }
    // A plain number takes the view's digits; the others do not.
    EXPECT_EQ(FormatAddressExpression(Number(0x1234, 0, {}, true), kSpace32), "00001234");
    EXPECT_EQ(FormatAddressExpression(Number(0x1234ABCD00, 0, {}, true), kSpace32), "1234ABCD00");
    EXPECT_EQ(FormatAddressExpression(Number(0x1234, 8), kSpace32), "1234+8");
}

TEST(AddressExpression, FormattedTextReadsBackToTheSameExpression) {
    const std::string texts[] = {
        "55D0C0A01230",
        "0x0",
        "1000+20-8",
        "[1000-1]-0x10",
        " \"Game.EXE\" - 10",
        "\"ld-linux-x86-64.so.2\"+3F0",
        "\" a b \"",
        "\"abc\"",
        "ゲーム.exe+4",
        "[[game.exe+1A2B0]+18]+40",
        "[[g-8000000000000000]-8000000000000000]+7FFFFFFFFFFFFFFF",
        "m+FFFFFFFFFFFFFFFF",
        // All hex digits: a number, not a name.
        "a+1",
        Nested("[", kMaxPointerLevels, "]-1"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto expression = ParseAddressExpression(text);
        ASSERT_TRUE(expression.has_value());
        for (const AddressSpace& space : {kSpace32, kSpace64}) {
            const std::string formatted = FormatAddressExpression(*expression, space);
            EXPECT_EQ(ParseAddressExpression(formatted), expression) << formatted;
        }
    }
    // A sum that comes to a number alone reads back as a plain number.
    auto sum = ParseAddressExpression("1000+20-20");
    ASSERT_TRUE(sum.has_value());
    EXPECT_FALSE(sum->plain);
    const std::string formatted = FormatAddressExpression(*sum, kSpace64);
    EXPECT_EQ(formatted, "1000");
    sum->plain = true;
    EXPECT_EQ(ParseAddressExpression(formatted), sum);
}

}  // namespace
}  // namespace kova
