#include "core/code_page.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kova {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Byte strings are compared as hex so a failure shows which byte differs.
std::string Hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

struct Conversion {
    std::string codePage;  // bytes in the code page
    std::string utf8;
};

void ExpectToUtf8(const CodePage& page, const Conversion& c) {
    SCOPED_TRACE(page.Name() + " bytes " + Hex(c.codePage));
    EXPECT_EQ(Hex(page.ToUtf8(c.codePage)), Hex(c.utf8));
}

void ExpectFromUtf8(const CodePage& page, const Conversion& c) {
    SCOPED_TRACE(page.Name() + " UTF-8 " + Hex(c.utf8));
    EXPECT_EQ(Hex(page.FromUtf8(c.utf8)), Hex(c.codePage));
}

const std::string kFffd = "\xEF\xBF\xBD";

std::string Fffd(int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += kFffd;
    }
    return out;
}

// --- Windows-1252 ------------------------------------------------------------

TEST(CodePageCp1252, ConvertsBothWays) {
    const CodePage page("CP1252");
    const std::array cases{
        Conversion{"\xA5", "\xC2\xA5"},      // ¥
        Conversion{"\x80", "\xE2\x82\xAC"},  // €
        Conversion{"\xE9", "\xC3\xA9"},      // é
        Conversion{"\xFF", "\xC3\xBF"},      // ÿ
        Conversion{"\x9F", "\xC5\xB8"},      // Ÿ
        Conversion{"caf\xE9", "caf\xC3\xA9"},
        Conversion{"a\0b"s, "a\0b"s},  // NUL is a character, not an end
        Conversion{"", ""},
    };
    for (const Conversion& c : cases) {
        ExpectToUtf8(page, c);
        ExpectFromUtf8(page, c);
    }
}

TEST(CodePageCp1252, UndefinedBytesBecomeOneFffdEach) {
    const CodePage page("CP1252");
    const std::array cases{
        Conversion{"\x81", kFffd},
        Conversion{"x\x81z", "x\xEF\xBF\xBDz"},
        Conversion{"\x81\x8D\x8F\x90\x9D", Fffd(5)},
        Conversion{"\x80\x81\x80", "\xE2\x82\xAC\xEF\xBF\xBD\xE2\x82\xAC"},
    };
    for (const Conversion& c : cases) {
        ExpectToUtf8(page, c);
    }
}

TEST(CodePageCp1252, UnrepresentableOrMalformedUtf8BecomesOneQuestionMarkEach) {
    const CodePage page("CP1252");
    const std::array cases{
        Conversion{"??", "\xE6\x97\xA5\xE6\x9C\xAC"},                 // 日本
        Conversion{"x?z", "x\xE6\x97\xA5z"},                          // x日z
        Conversion{"?", "\xF0\x9F\x98\x80"},                          // outside the BMP
        Conversion{"\x80?\xE9", "\xE2\x82\xAC\xE2\x88\x9E\xC3\xA9"},  // €∞é
        // Malformed: a truncated sequence is one character; a byte that
        // cannot start or continue one is one on its own.
        Conversion{"x?z", "x\xC3z"},               // two-byte lead, no trail
        Conversion{"x?z", "x\xE6\x97z"},           // three-byte sequence cut short
        Conversion{"xy?", "xy\xE6\x97"},           // cut short by the end of the text
        Conversion{"?", "\x80"},                   // trail byte alone
        Conversion{"?", "\xFF"},                   // never in UTF-8
        Conversion{"??", "\xC0\xAF"},              // overlong '/'
        Conversion{"???", "\xE0\x80\xAF"},         // overlong '/' in three bytes
        Conversion{"???", "\xED\xA0\x80"},         // UTF-16 surrogate
        Conversion{"????x", "\xF4\x90\x80\x80x"},  // above U+10FFFF
    };
    for (const Conversion& c : cases) {
        ExpectFromUtf8(page, c);
    }
}

TEST(CodePageCp1252, EveryDefinedByteRoundTrips) {
    const CodePage page("CP1252");
    constexpr std::string_view undefined = "\x81\x8D\x8F\x90\x9D";
    std::string defined;
    for (int value = 0; value <= 0xFF; ++value) {
        const std::string byte(1, static_cast<char>(value));
        SCOPED_TRACE(Hex(byte));
        const std::string utf8 = page.ToUtf8(byte);
        if (undefined.find(byte[0]) != std::string_view::npos) {
            EXPECT_EQ(Hex(utf8), Hex(kFffd));
            continue;
        }
        EXPECT_NE(Hex(utf8), Hex(kFffd));
        EXPECT_EQ(Hex(page.FromUtf8(utf8)), Hex(byte));
        defined += byte;
    }
    // The same in one string: nothing lost or shifted between characters.
    EXPECT_EQ(Hex(page.FromUtf8(page.ToUtf8(defined))), Hex(defined));
}

// --- Shift-JIS (Windows-31J) -----------------------------------------------

TEST(CodePageCp932, ConvertsBothWays) {
    const CodePage page("CP932");
    const std::array cases{
        Conversion{"\x82\xA0\x82\xA2\x82\xA4", "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86"},  // あいう
        Conversion{"\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},                      // 日本
        Conversion{"\xA5", "\xEF\xBD\xA5"},  // half-width katakana middle dot
        Conversion{"\xB1", "\xEF\xBD\xB1"},  // half-width katakana a
        Conversion{"x\x82\xA0z", "x\xE3\x81\x82z"},
        Conversion{"\x81\x5F", "\xEF\xBC\xBC"},  // full-width reverse solidus
        // 5C and 7E stay ASCII backslash and tilde in glibc's CP932, although
        // Japanese fonts draw 5C as a yen sign.
        Conversion{"\x5C", "\x5C"},
        Conversion{"\x7E", "\x7E"},
    };
    for (const Conversion& c : cases) {
        ExpectToUtf8(page, c);
        ExpectFromUtf8(page, c);
    }
}

TEST(CodePageCp932, AsciiRoundTrips) {
    const CodePage page("CP932");
    std::string ascii;
    for (int value = 0; value < 0x80; ++value) {
        ascii += static_cast<char>(value);
    }
    EXPECT_EQ(Hex(page.ToUtf8(ascii)), Hex(ascii));
    EXPECT_EQ(Hex(page.FromUtf8(ascii)), Hex(ascii));
}

TEST(CodePageCp932, UndefinedBytesBecomeFffdAndTheNextByteIsReadAgain) {
    const CodePage page("CP932");
    const std::array cases{
        Conversion{"\x82", kFffd},  // lead byte at the end
        Conversion{"a\x82", "a\xEF\xBF\xBD"},
        Conversion{"\x82 ", "\xEF\xBF\xBD "},  // lead byte, then a byte no trail can be
        Conversion{"\x82\x7F\x82\xA0", "\xEF\xBF\xBD\x7F\xE3\x81\x82"},
        Conversion{"\x85\x40", "\xEF\xBF\xBD@"},  // lead and trail in range, pair unassigned
        Conversion{"\x80", kFffd},
        Conversion{"\xA0", kFffd},
        Conversion{"\xFD\xFE\xFF", Fffd(3)},
        Conversion{"\xFFx\x82\xA0", "\xEF\xBF\xBDx\xE3\x81\x82"},
    };
    for (const Conversion& c : cases) {
        ExpectToUtf8(page, c);
    }
}

TEST(CodePageCp932, UnrepresentableUtf8BecomesOneQuestionMarkEach) {
    const CodePage page("CP932");
    const std::array cases{
        Conversion{"?", "\xC3\xA9"},      // é
        Conversion{"?", "\xE2\x82\xAC"},  // €
        Conversion{"one\x93\xFAtwo?three", "one\xE6\x97\xA5two\xE2\x82\xACthree"},
        Conversion{"\x82\xA0?", "\xE3\x81\x82\xE3\x81"},  // あ then a truncated あ
        // One-way mappings in glibc: these land on other characters' bytes
        // rather than on '?'. Text typed as ¥ is stored as a backslash.
        Conversion{"\x5C", "\xC2\xA5"},          // ¥ U+00A5
        Conversion{"\x7E", "\xE2\x80\xBE"},      // ‾ U+203E
        Conversion{"\x81\x60", "\xE3\x80\x9C"},  // 〜 U+301C, same bytes as ～ U+FF5E
    };
    for (const Conversion& c : cases) {
        ExpectFromUtf8(page, c);
    }
}

// glibc's converters skip the tag characters U+E0000..U+E007F without an
// error. Neither code page holds them: one '?' each, like any other.
TEST(CodePageCp1252AndCp932, TagCharactersBecomeOneQuestionMarkEach) {
    const std::array cases{
        Conversion{"x?z", "x\xF3\xA0\x80\x81z"},               // U+E0001
        Conversion{"??", "\xF3\xA0\x80\x80\xF3\xA0\x81\xBF"},  // U+E0000, U+E007F
        // The flag of England: a black flag, then the tags g b e n g and the
        // cancel tag.
        Conversion{"???????",
                   "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5"
                   "\xF3\xA0\x81\xAE\xF3\xA0\x81\xA7\xF3\xA0\x81\xBF"},
        Conversion{"x??", "x\xE6\xF3\xA0\x80\x81"},  // after a sequence cut short
    };
    for (const char* name : {"CP1252", "CP932"}) {
        const CodePage page(name);
        for (const Conversion& c : cases) {
            ExpectFromUtf8(page, c);
        }
    }
}

// --- Characters: where each character starts, and its bytes -----------------

struct Split {
    const char* codePage;
    std::string bytes;
    std::vector<CodePageCharacter> characters;
};

std::string Describe(const std::vector<CodePageCharacter>& characters) {
    std::string out;
    for (const CodePageCharacter& c : characters) {
        out += std::to_string(c.size) + ":[" + Hex(c.utf8) + "] ";
    }
    return out;
}

TEST(CodePageCharacters, SplitsTextIntoCharactersWithTheirBytes) {
    const std::array cases{
        Split{"CP1252", "", {}},
        Split{"CP1252", "a\x81\x80", {{1, "a"}, {1, ""}, {1, "\xE2\x82\xAC"}}},
        Split{"CP1252", "\xA5\xAD", {{1, "\xC2\xA5"}, {1, "\xC2\xAD"}}},
        Split{"CP932", "\x82\xA0x", {{2, "\xE3\x81\x82"}, {1, "x"}}},
        Split{"CP932", "\xA5", {{1, "\xEF\xBD\xA5"}}},
        // A lead byte at the end, or before a byte no trail can be, stands
        // alone; the next byte starts a character of its own.
        Split{"CP932", "ab\x82", {{1, "a"}, {1, "b"}, {1, ""}}},
        Split{"CP932", "\x82 ", {{1, ""}, {1, " "}}},
        Split{"CP932", "\x85\x40", {{1, ""}, {1, "@"}}},
        Split{"CP932", "\x80\xA0\xFD\xFE\xFF", {{1, ""}, {1, ""}, {1, ""}, {1, ""}, {1, ""}}},
        // Two pairs for one character: each is a character of its own.
        Split{"CP932", "\xED\x40\xFA\x5C", {{2, "\xE7\xBA\x8A"}, {2, "\xE7\xBA\x8A"}}},
        Split{"KOVA-NO-SUCH-CODE-PAGE", "a\xE9", {{1, "a"}, {1, ""}}},
    };
    for (const Split& c : cases) {
        SCOPED_TRACE(std::string(c.codePage) + " bytes " + Hex(c.bytes));
        const CodePage page(c.codePage);
        EXPECT_EQ(Describe(page.Characters(c.bytes)), Describe(c.characters));
    }
}

// Against the plain conversion: for every byte pair, the characters cover the
// bytes exactly and read as ToUtf8 reads them.
TEST(CodePageCharacters, AgreeWithTheConversionForEveryBytePair) {
    for (const char* name : {"CP1252", "CP932"}) {
        SCOPED_TRACE(name);
        const CodePage page(name);
        for (int first = 0; first <= 0xFF; ++first) {
            for (int second = 0; second <= 0xFF; ++second) {
                const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
                std::size_t total = 0;
                std::string utf8;
                for (const CodePageCharacter& c : page.Characters(bytes)) {
                    total += c.size;
                    utf8 += c.utf8.empty() ? kFffd : c.utf8;
                }
                ASSERT_EQ(total, 2u) << Hex(bytes);
                ASSERT_EQ(Hex(utf8), Hex(page.ToUtf8(bytes))) << Hex(bytes);
            }
        }
    }
}

// The converters are opened once and kept: a conversion that ended inside a
// character must leave nothing behind for the next one.
TEST(CodePageConverters, EachConversionStartsAfresh) {
    const CodePage page("CP932");
    EXPECT_EQ(Hex(page.ToUtf8("\x82")), Hex(kFffd));
    EXPECT_EQ(Hex(page.ToUtf8("\xA0")), Hex(kFffd));  // not the trail of the 82 before
    EXPECT_EQ(Describe(page.Characters("\x82")), "1:[] ");
    EXPECT_EQ(Describe(page.Characters("\x40")), "1:[40 ] ");
    EXPECT_EQ(Hex(page.FromUtf8("\xE3\x81")), Hex("?"));  // a truncated あ
    EXPECT_EQ(Hex(page.FromUtf8("\x82")), Hex("?"));
}

// --- A name within a limit ---------------------------------------------------

// The process list shows names in the code page, at most 259 bytes, cut
// between characters.
TEST(CodePageFromUtf8WithinALimit, ConvertsAndCutsWithoutSplittingCharacters) {
    const CodePage cp1252("CP1252");
    const CodePage cp932("CP932");
    std::string hiragana;  // あ: two bytes in CP932
    for (int i = 0; i < 130; ++i) {
        hiragana += "\xE3\x81\x82";
    }
    const struct {
        const char* what;
        const CodePage& codePage;
        std::string utf8;
        std::string expected;
    } cases[] = {
        {"accented", cp1252, "Café.exe", "Caf\xE9.exe"},
        {"outside the code page", cp1252, "日本.exe", "??.exe"},
        {"long single-byte", cp1252, std::string(300, 'a'), std::string(259, 'a')},
        {"exactly full", cp1252, std::string(259, 'b'), std::string(259, 'b')},
        {"double-byte", cp932, "あ.exe", "\x82\xA0.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.codePage.FromUtf8(c.utf8, 259), c.expected);
    }
    // 260 bytes of pairs: the last whole pair ends at 258.
    const std::string pairs = cp932.FromUtf8(hiragana, 259);
    EXPECT_EQ(pairs.size(), 258u);
    // One single byte first: 1 + 129 pairs fill 259 exactly.
    const std::string shifted = cp932.FromUtf8("a" + hiragana, 259);
    EXPECT_EQ(shifted.size(), 259u);
    EXPECT_EQ(shifted.substr(257), "\x82\xA0");
}

// --- Other code pages ----------------------------------------------------------

TEST(CodePageOther, UnknownNameHandlesAsciiOnly) {
    const CodePage page("KOVA-NO-SUCH-CODE-PAGE");
    EXPECT_EQ(page.Name(), "KOVA-NO-SUCH-CODE-PAGE");
    const std::array to{
        Conversion{"plain", "plain"},
        Conversion{"a\xE9z", "a\xEF\xBF\xBDz"},
        Conversion{"\x82\xA0", Fffd(2)},
    };
    for (const Conversion& c : to) {
        ExpectToUtf8(page, c);
    }
    const std::array from{
        Conversion{"plain", "plain"},
        Conversion{"a??", "a\xC3\xA9\xE6\x97\xA5"},
        Conversion{"a?z", "a\xE6\x97z"},
    };
    for (const Conversion& c : from) {
        ExpectFromUtf8(page, c);
    }
}

TEST(CodePageOther, OutputLongerThanInputIsNotCut) {
    // Two bytes a character: more output than the input's length.
    const CodePage page("UTF-16LE");
    const std::string ascii(5000, 'a');
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        expected += "a\0"sv;
    }
    const std::string wide = page.FromUtf8(ascii);
    EXPECT_EQ(wide.size(), expected.size());
    EXPECT_TRUE(wide == expected);
    EXPECT_TRUE(page.ToUtf8(wide) == ascii);
}

}  // namespace
}  // namespace kova
