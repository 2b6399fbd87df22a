// The code-page conversions of both builds on any bytes: code-page text to
// UTF-8 and back, and arbitrary (often malformed) UTF-8 to code-page text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/code_page.h"
#include "fuzz/fuzz_check.h"

namespace {

using kova::CodePage;

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kDot = "\xC2\xB7";  // U+00B7, as the hex view uses one
constexpr char32_t kDotChar = 0xB7;

// One character of UTF-8 text, or nullopt for an ill-formed piece: the
// longest start of a well-formed sequence, or one byte (Unicode's "maximal
// subpart"), each of which the conversions turn into one '?'.
using Unit = std::optional<char32_t>;

std::vector<Unit> Utf8Units(std::string_view s) {
    std::vector<Unit> units;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            units.emplace_back(lead);
            ++i;
            continue;
        }
        // Table 3-7 of the Unicode standard: the trail count and the range of
        // the first trail byte for each lead byte.
        std::size_t trails = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        char32_t c = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trails = 1;
            c = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trails = 2;
            c = lead & 0x0Fu;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trails = 3;
            c = lead & 0x07u;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            units.emplace_back(std::nullopt);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= trails; ++k) {
            if (i + k >= s.size() || at(i + k) < low || at(i + k) > high) {
                break;
            }
            c = (c << 6) | (at(i + k) & 0x3Fu);
            low = 0x80;
            high = 0xBF;
        }
        units.push_back(k > trails ? Unit{c} : std::nullopt);
        i += k;
    }
    return units;
}

// The characters of text that must be well-formed UTF-8.
std::u32string MustDecode(std::string_view s) {
    std::u32string chars;
    for (const Unit& unit : Utf8Units(s)) {
        KOVA_FUZZ_CHECK(unit.has_value());
        chars.push_back(*unit);
    }
    return chars;
}

// The substitute for undefined bytes: none to six dots, by the input's
// length. The longer ones make the output outgrow its first estimate.
std::size_t DotsFor(std::string_view bytes) {
    return bytes.size() % 7;
}

std::string Dots(std::size_t count) {
    std::string dots;
    for (std::size_t i = 0; i < count; ++i) {
        dots += kDot;
    }
    return dots;
}

// The substituted text read as characters: the dots where the plain
// conversion has U+FFFD.
std::u32string WithDots(const std::u32string& chars, std::size_t count) {
    std::u32string out;
    for (const char32_t c : chars) {
        if (c == kReplacement) {
            out.append(count, kDotChar);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Windows-1252: bytes 80..9F as characters, 0 where undefined; every other
// byte is the character of the same number.
constexpr char32_t k1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       //
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// nullopt for the five undefined bytes.
std::optional<char32_t> CharOf1252(unsigned char byte) {
    if (byte < 0x80 || byte >= 0xA0) {
        return byte;
    }
    if (k1252High[byte - 0x80] == 0) {
        return std::nullopt;
    }
    return k1252High[byte - 0x80];
}

std::optional<char> ByteOf1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<char>(c);
    }
    for (unsigned i = 0; i < 32; ++i) {
        if (k1252High[i] != 0 && k1252High[i] == c) {
            return static_cast<char>(0x80 + i);
        }
    }
    return std::nullopt;
}

const CodePage& Cp1252() {
    static const CodePage page("CP1252");
    return page;
}

const CodePage& Cp932() {
    static const CodePage page("CP932");
    return page;
}

// Every byte is one character, the table's own or U+FFFD; and back again.
void Check1252(std::string_view bytes) {
    const std::string utf8 = Cp1252().ToUtf8(bytes);
    const std::u32string chars = MustDecode(utf8);
    KOVA_FUZZ_CHECK(chars.size() == bytes.size());
    std::string back;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::optional<char32_t> c = CharOf1252(static_cast<unsigned char>(bytes[i]));
        KOVA_FUZZ_CHECK(chars[i] == c.value_or(kReplacement));
        back.push_back(c ? bytes[i] : '?');
    }
    KOVA_FUZZ_CHECK(Cp1252().FromUtf8(utf8) == back);
    const std::size_t dots = DotsFor(bytes);
    KOVA_FUZZ_CHECK(MustDecode(Cp1252().ToUtf8(bytes, Dots(dots))) == WithDots(chars, dots));
}

void Check932(std::string_view bytes) {
    const std::string utf8 = Cp932().ToUtf8(bytes);
    const std::u32string chars = MustDecode(utf8);
    // A character takes one or two bytes, and every byte shows.
    KOVA_FUZZ_CHECK(chars.size() <= bytes.size());
    KOVA_FUZZ_CHECK(2 * chars.size() >= bytes.size());
    const std::size_t dots = DotsFor(bytes);
    KOVA_FUZZ_CHECK(MustDecode(Cp932().ToUtf8(bytes, Dots(dots))) == WithDots(chars, dots));
}

// The characters of a text cover its bytes in order and read as the plain
// conversion reads them, U+FFFD where a character is undefined; a defined
// one reads as exactly one character.
void CheckCharacters(const CodePage& page, std::string_view bytes) {
    std::size_t covered = 0;
    std::string utf8;
    for (const kova::CodePageCharacter& c : page.Characters(bytes)) {
        KOVA_FUZZ_CHECK(c.size >= 1 && c.size <= 2);
        KOVA_FUZZ_CHECK(c.utf8.empty() || MustDecode(c.utf8).size() == 1);
        covered += c.size;
        utf8 += c.utf8.empty() ? std::string("\xEF\xBF\xBD") : c.utf8;
    }
    KOVA_FUZZ_CHECK(covered == bytes.size());
    KOVA_FUZZ_CHECK(utf8 == page.ToUtf8(bytes));
}

// Any bytes read as UTF-8: one code-page character for each character or
// ill-formed piece, '?' for the latter and for characters the page lacks.
void CheckFromUtf8(std::string_view utf8) {
    const std::vector<Unit> units = Utf8Units(utf8);

    std::string expected;
    for (const Unit& unit : units) {
        expected.push_back(unit ? ByteOf1252(*unit).value_or('?') : '?');
    }
    KOVA_FUZZ_CHECK(Cp1252().FromUtf8(utf8) == expected);

    // Shift-JIS: one or two bytes a character, which read back as one
    // character each; '?' stays where the text was ill-formed, ASCII stays.
    const std::string wide = Cp932().FromUtf8(utf8);
    KOVA_FUZZ_CHECK(wide.size() >= units.size() && wide.size() <= 2 * units.size());
    const std::u32string back = MustDecode(Cp932().ToUtf8(wide));
    KOVA_FUZZ_CHECK(back.size() == units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        KOVA_FUZZ_CHECK(units[i].has_value() || back[i] == U'?');
        KOVA_FUZZ_CHECK(!units[i] || *units[i] >= 0x80 || back[i] == *units[i]);
        KOVA_FUZZ_CHECK(back[i] != kReplacement);
    }
}

// A name iconv does not know: plain ASCII both ways.
void CheckUnknown(std::string_view bytes) {
    static const CodePage page("KOVA-NO-SUCH-CODE-PAGE");
    const std::u32string chars = MustDecode(page.ToUtf8(bytes));
    KOVA_FUZZ_CHECK(chars.size() == bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        KOVA_FUZZ_CHECK(chars[i] == (byte < 0x80 ? char32_t{byte} : kReplacement));
    }
    const std::size_t dots = DotsFor(bytes);
    KOVA_FUZZ_CHECK(MustDecode(page.ToUtf8(bytes, Dots(dots))) == WithDots(chars, dots));
    std::string expected;
    for (const Unit& unit : Utf8Units(bytes)) {
        expected.push_back(unit && *unit < 0x80 ? static_cast<char>(*unit) : '?');
    }
    KOVA_FUZZ_CHECK(page.FromUtf8(bytes) == expected);
    CheckCharacters(page, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Check1252(bytes);
    Check932(bytes);
    CheckCharacters(Cp1252(), bytes);
    CheckCharacters(Cp932(), bytes);
    CheckFromUtf8(bytes);
    CheckUnknown(bytes);
    return 0;
}
