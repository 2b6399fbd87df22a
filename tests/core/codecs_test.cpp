/*
 * Checks the conversions between bytes, hex text, code-page text and numbers, mostly with tables
 * that pair an input with its exact result. In the table tests of functions that fill a caller's
 * span, the span is the middle of a GuardedBuffer: the function runs on Span(), then ExpectHolds
 * compares the whole buffer, so a wrong byte and a write outside the span both fail. Loops over
 * all 256 byte values check that hex text reads back to the bytes it came from. The last test
 * reads typed addresses through a 32-bit and a 64-bit AddressSpace.
 */
#include "core/codecs.h"
#include "core/address_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova {
namespace {

using namespace std::string_view_literals;
using ByteVector = std::vector<std::uint8_t>;

// Takes every char of the view, NUL included, as one byte; a char above 7F keeps its bit pattern,
// so FF stays FF whether char is signed or not.
ByteVector ToVector(std::string_view text) {
    return ByteVector(text.begin(), text.end());
}

// Shows text as hex, since many rows hold control characters or code-page bytes that a failure
// message could not display: the bytes 82 and A0 come out as "82 A0".
std::string Printable(std::string_view text) {
    return BytesToHex(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A destination of `size` bytes inside a larger buffer filled with a guard
// value, so a write past either end shows up.
class GuardedBuffer {
  public:
    // A byte still holding this value counts as untouched. A row that stores EE itself relies on
    // the returned count to show that the byte was written.
    static constexpr std::uint8_t kGuard = 0xEE;
    static constexpr std::size_t kPad = 8;

    // The padding is added on both sides: a destination of 3 bytes makes a buffer of 19, with the
    // destination at indexes 8 to 10.
    explicit GuardedBuffer(std::size_t size) : size_(size), buffer_(size + 2 * kPad, kGuard) {}

    // Points into buffer_, so it is valid only while this object lives. With size 0 it is empty,
    // and any write at all is an error.
    MutableBytes Span() { return MutableBytes(buffer_).subspan(kPad, size_); }

    // The whole buffer as it should be when `written` was stored at the
    // start of the destination and nothing else was touched.
    void ExpectHolds(const ByteVector& written) const {
        // Starts from an untouched buffer and lays written over the destination's start, so the
        // rest of the destination must still hold the guard value too. With size 5 and 3 bytes
        // written, indexes 11 and 12 stay EE. written must not be longer than the destination.
        ByteVector expected(buffer_.size(), kGuard);
        std::copy(written.begin(), written.end(), expected.begin() + kPad);
        EXPECT_EQ(BytesToHex(buffer_), BytesToHex(expected));
    }

  private:
    std::size_t size_;
    ByteVector buffer_;
};

// --- SameBytes -------------------------------------------------------------

TEST(CodecSameBytes, ComparesTheFirstNBytes) {
    struct Case {
        ByteVector a;
        ByteVector b;
        std::int32_t n;
        bool same;
    };
    // A count of zero or less compares nothing and is true even for different bytes. A count
    // beyond either span is false, even when both are empty, because there are not enough bytes to
    // compare.
    const std::array cases{
        Case{{}, {}, 0, true},
        Case{{0x01}, {0x02}, 0, true},
        Case{{0x01}, {0x02}, -5, true},
        Case{{0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}, 3, true},
        Case{{0x01, 0x02, 0x03}, {0x01, 0x02, 0x04}, 3, false},
        Case{{0x01, 0x02, 0x03}, {0x01, 0x02, 0x04}, 2, true},
        Case{{0x09, 0x02, 0x03}, {0x01, 0x02, 0x03}, 3, false},
        Case{{0x01, 0x02}, {0x01, 0x02, 0x03}, 3, false},
        Case{{0x01, 0x02, 0x03}, {0x01, 0x02}, 3, false},
        Case{{0x01, 0x02, 0x03}, {0x01, 0x02}, 2, true},
        Case{{}, {}, 1, false},
        Case{{0x00, 0xFF}, {0x00, 0xFF}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("a=" + BytesToHex(c.a) + " b=" + BytesToHex(c.b) +
                     " n=" + std::to_string(c.n));
        EXPECT_EQ(SameBytes(c.a, c.b, c.n), c.same);
    }
}

TEST(CodecSameBytes, DoesNotLookPastAShortSpan) {
    // The memory after the short span matches, but it is not part of it.
    const ByteVector a{0x01, 0x02, 0x03};
    const ByteVector b{0x01, 0x02, 0x03};
    EXPECT_FALSE(SameBytes(Bytes(a).first(2), b, 3));
    EXPECT_FALSE(SameBytes(a, Bytes(b).first(2), 3));
    // The same two bytes are equal once the count fits, so it was the length and not the content
    // that made the checks above false.
    EXPECT_TRUE(SameBytes(Bytes(a).first(2), Bytes(b).first(2), 2));
}

// --- CopyBytes -------------------------------------------------------------

TEST(CodecCopyBytes, CopiesNoMoreThanAskedOrHeld) {
    struct Case {
        std::size_t destinationSize;
        ByteVector source;
        std::int32_t n;
        ByteVector written;
    };
    // The number copied is the smallest of the count, the source size and the destination size,
    // with a negative count as zero: 3 source bytes and a count of 3 into a destination of 2 store
    // 2.
    const std::array cases{
        Case{3, {0x01, 0x02, 0x03}, 3, {0x01, 0x02, 0x03}},
        Case{3, {0x01, 0x02, 0x03}, 2, {0x01, 0x02}},
        Case{3, {0x01, 0x02, 0x03}, 0, {}},
        Case{3, {0x01, 0x02, 0x03}, -1, {}},
        Case{5, {0x01, 0x02, 0x03}, 5, {0x01, 0x02, 0x03}},
        Case{2, {0x01, 0x02, 0x03}, 3, {0x01, 0x02}},
        Case{0, {0x01}, 1, {}},
        Case{4, {}, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("destination=" + std::to_string(c.destinationSize) +
                     " source=" + BytesToHex(c.source) + " n=" + std::to_string(c.n));
        GuardedBuffer buffer(c.destinationSize);
        CopyBytes(buffer.Span(), c.source, c.n);
        buffer.ExpectHolds(c.written);
    }
}

TEST(CodecCopyBytes, CopiesFrontToBackOverAnOverlap) {
    // Destination one byte further on than the source: each copied byte is
    // read again as the next source byte, so the first byte repeats.
    ByteVector buffer{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    // Four single steps write indexes 1 to 4, and index 5 keeps its 0F. A copy that first saved
    // the source, as memmove behaves, would give 0A 0A 0B 0C 0D 0F instead.
    CopyBytes(MutableBytes(buffer).subspan(1), Bytes(buffer), 4);
    EXPECT_EQ(BytesToHex(buffer), "0A 0A 0A 0A 0A 0F");
}

// --- BytesToHex / HexToBytes -------------------------------------------------

TEST(CodecBytesToHex, WritesUpperCasePairsSeparatedByOneBlank) {
    struct Case {
        ByteVector bytes;
        std::string_view hex;
    };
    // The blank stands between pairs only, with none at the end, and empty input gives an empty
    // string.
    const std::array cases{
        Case{{}, ""},
        Case{{0x00}, "00"},
        Case{{0x0A, 0x1B, 0x2C}, "0A 1B 2C"},
        Case{{0xAB, 0xCD, 0xEF}, "AB CD EF"},
        Case{{0xFF, 0x80, 0x7F, 0x09}, "FF 80 7F 09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(BytesToHex(c.bytes), c.hex);
    }
}

TEST(CodecHexToBytes, ReadsPairsTwoCharactersAtATime) {
    struct Case {
        std::string_view text;
        ByteVector bytes;
    };
    // Separators are skipped, then one character is taken, and a second only if it follows
    // directly. So "123" gives 12 and then 03 from the lone 3, and "0x41" gives 00 for the pair
    // "0x", which is not hex, and then 41.
    const std::array cases{
        Case{"AABBCC", {0xAA, 0xBB, 0xCC}},
        Case{"AA BB CC", {0xAA, 0xBB, 0xCC}},
        Case{"aa bb cc", {0xAA, 0xBB, 0xCC}},
        Case{"1 2", {0x01, 0x02}},
        Case{"123", {0x12, 0x03}},
        Case{"ABC DEF", {0xAB, 0x0C, 0xDE, 0x0F}},
        Case{"AA     BB", {0xAA, 0xBB}},
        Case{" 0a  1b ", {0x0A, 0x1B}},
        Case{"0", {0x00}},
        Case{"f", {0x0F}},
        Case{"", {}},
        Case{"     ", {}},
        // Every character 00..20 separates, not only the blank.
        Case{"\t0A\r\n1B\x01"sv, {0x0A, 0x1B}},
        Case{"\0FF\0EE\0"sv, {0xFF, 0xEE}},
        Case{"0\x1F 1"sv, {0x00, 0x01}},  // a control character ends a pair early
        // A pair that is not hex still takes its place, as 00.
        Case{"1G", {0x00}},
        Case{"-1", {0x00}},
        Case{"1G 20", {0x00, 0x20}},
        Case{"ZZ 41", {0x00, 0x41}},
        Case{"0x41", {0x00, 0x41}},
        // Code-page bytes 80..FF are characters, never separators: a
        // double-byte character is one non-hex pair.
        Case{"\x82\xA0 41"sv, {0x00, 0x41}},
        Case{"\xA0\x31\x32"sv, {0x00, 0x02}},  // A0 '1' '2': A0 pairs with the '1'
        Case{"12\xFF"sv, {0x12, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text=\"" << c.text << "\" bytes=" << Printable(c.text));
        // Eight bytes are more than any row produces, the longest being 4, so a full destination
        // plays no part here.
        GuardedBuffer buffer(8);
        EXPECT_EQ(HexToBytes(c.text, buffer.Span()), static_cast<std::int32_t>(c.bytes.size()));
        buffer.ExpectHolds(c.bytes);
    }
}

TEST(CodecHexToBytes, StopsWhenTheDestinationIsFull) {
    struct Case {
        std::string_view text;
        std::size_t destinationSize;
        ByteVector written;
    };
    // The result counts the bytes stored, not the pairs in the text: "ABC" into one byte stores
    // AB, returns 1 and drops the C.
    const std::array cases{
        Case{"AA BB CC", 2, {0xAA, 0xBB}},
        Case{"AABBCC", 1, {0xAA}},
        Case{"AABBCC", 0, {}},
        Case{"ABC", 1, {0xAB}},
        Case{"AA BB", 2, {0xAA, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.destinationSize));
        GuardedBuffer buffer(c.destinationSize);
        EXPECT_EQ(HexToBytes(c.text, buffer.Span()), static_cast<std::int32_t>(c.written.size()));
        buffer.ExpectHolds(c.written);
    }
}

TEST(CodecHexToBytes, ReadsBackEverySingleByte) {
    for (int value = 0; value <= 0xFF; ++value) {
        const ByteVector single{static_cast<std::uint8_t>(value)};
        const std::string hex = BytesToHex(single);
        SCOPED_TRACE(hex);
        // Ties the two hex writers together. It is an ASSERT because reading back would prove
        // nothing if the text itself were wrong.
        ASSERT_EQ(hex, ValueToHex(static_cast<std::uint32_t>(value), 2));

        std::string lower = hex;
        for (char& c : lower) {
            // Only letters are shifted; digits have no case and must stay as they are.
            if (c >= 'A' && c <= 'F') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        for (const std::string& text : {hex, lower}) {
            // Starts at 0, so for the value 0 it is the returned count that shows a byte was
            // stored.
            std::uint8_t out = 0;
            EXPECT_EQ(HexToBytes(text, MutableBytes(&out, 1)), 1);
            EXPECT_EQ(out, value);
        }
    }
}

TEST(CodecHexToBytes, RoundTripsAllByteValues) {
    ByteVector all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    const std::string hex = BytesToHex(all);
    // 256 pairs of two characters and 255 blanks between them make 767 characters.
    EXPECT_EQ(hex.size(), 3 * all.size() - 1);

    ByteVector back(all.size());
    // The destination has exactly 256 bytes, so the last pair must still be read when just one
    // place is left.
    EXPECT_EQ(HexToBytes(hex, back), 256);
    EXPECT_EQ(back, all);
}

// --- BytesToText / TextToBytes ---------------------------------------------

TEST(CodecBytesToText, ReplacesControlBytes7FAndFF) {
    struct Case {
        ByteVector bytes;
        std::string_view text;
    };
    // The bytes 00 to 1F, 7F and FF turn into A5, and a real A5 stays A5, so the text cannot be
    // turned back into its bytes. Bytes from 80 to FE pass unchanged, which keeps double-byte
    // characters such as 82 A0 whole.
    const std::array cases{
        Case{{0x41, 0x00, 0x42, 0x7F, 0x80, 0xFF, 0xA5}, "\x41\xA5\x42\xA5\x80\xA5\xA5"sv},
        Case{{0x01, 0x09, 0x0A, 0x0D, 0x1F}, "\xA5\xA5\xA5\xA5\xA5"sv},
        Case{{0x20, 0x7E, 0x81, 0x9F, 0xA0, 0xFE}, "\x20\x7E\x81\x9F\xA0\xFE"sv},
        Case{{0x82, 0xA0}, "\x82\xA0"sv},
        Case{{}, ""sv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(BytesToHex(c.bytes));
        const std::string text = BytesToText(c.bytes);
        EXPECT_EQ(Printable(text), Printable(c.text));
    }
}

TEST(CodecTextToBytes, CopiesTheTextsBytesUpToTheDestination) {
    // The rows hold string views, so this string has to outlive the table.
    const std::string longText(255, 'x');
    struct Case {
        std::string_view text;
        std::size_t destinationSize;
        std::int32_t count;
    };
    // Unlike BytesToText, this direction replaces nothing: 00 and FF arrive as they are. The count
    // is the smaller of the text's length and the destination's size.
    const std::array cases{
        Case{longText, 255, 255},       Case{longText, 300, 255}, Case{longText, 10, 10},
        Case{"\0\xFF\x82\xA0"sv, 4, 4}, Case{"abc", 0, 0},        Case{"", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.text.size()) + " bytes into " +
                     std::to_string(c.destinationSize));
        GuardedBuffer buffer(c.destinationSize);
        EXPECT_EQ(TextToBytes(c.text, buffer.Span()), c.count);
        // The expected bytes are the first count bytes of the text, so a shortened copy must keep
        // the front.
        buffer.ExpectHolds(ToVector(c.text.substr(0, static_cast<std::size_t>(c.count))));
    }
}

// --- ValueToHex / HexToValue -------------------------------------------------

TEST(CodecValueToHex, PadsToMinDigitsAndNeverTruncates) {
    struct Case {
        std::uint64_t value;
        int minDigits;
        std::string_view hex;
    };
    // minDigits is a lower bound only: 100000000 hex with 8 gives nine digits. Zero or a negative
    // number asks for no padding, yet the value 0 still yields one digit.
    const std::array cases{
        Case{0, 8, "00000000"},
        Case{0, 12, "000000000000"},
        Case{0x7FFFF7FC1230, 12, "7FFFF7FC1230"},
        Case{0x100000000, 8, "100000000"},
        Case{0xFFFFFFFFFFFFFFFF, 1, "FFFFFFFFFFFFFFFF"},
        Case{0xA5, 2, "A5"},
        Case{0xFFFFFFFF, 8, "FFFFFFFF"},
        Case{0x80000000, 1, "80000000"},
        Case{0xA, 4, "000A"},
        Case{0x1234, 2, "1234"},
        Case{0xABCDEF, 1, "ABCDEF"},
        Case{0x1F, 10, "000000001F"},
        Case{0, 0, "0"},
        Case{0x1F, -3, "1F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(ValueToHex(c.value, c.minDigits), c.hex);
    }
}

TEST(CodecHexToValue, AcceptsOnlyHexDigitsThatFit) {
    // 102 digits with a small value: leading zeros must not count against the limit. The row keeps
    // a view of this string, so it is declared before the table.
    const std::string zerosThen1F = std::string(100, '0') + "1F";
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // The value decides, not the number of digits: "00000001F" has nine digits and passes, while
    // "100000000" has nine and needs 33 bits.
    const std::array cases{
        Case{"0", 0u},
        Case{"1F", 0x1Fu},
        Case{"1f", 0x1Fu},
        Case{"aBcD", 0xABCDu},
        Case{"12345678", 0x12345678u},
        Case{"80000000", 0x80000000u},
        Case{"FFFFFFFF", 0xFFFFFFFFu},
        Case{"ffffffff", 0xFFFFFFFFu},
        Case{"00000001F", 0x1Fu},
        Case{"0000000000", 0u},
        Case{zerosThen1F, 0x1Fu},
        Case{"", std::nullopt},
        Case{"100000000", std::nullopt},
        Case{"FFFFFFFF0", std::nullopt},
        Case{"0000000100000000", std::nullopt},
        // 2^64 and 2^64 + 1F: a 64-bit accumulator that wraps would pass them.
        Case{"10000000000000000", std::nullopt},
        Case{"1000000000000001F", std::nullopt},
        Case{" 1F", std::nullopt},
        Case{"1F ", std::nullopt},
        Case{"1 F", std::nullopt},
        Case{"-1", std::nullopt},
        Case{"+1F", std::nullopt},
        Case{"0x1F", std::nullopt},
        Case{"$1F", std::nullopt},
        Case{"1G", std::nullopt},
        Case{"g", std::nullopt},
        Case{"1F\0"sv, std::nullopt},
        Case{"\xA1"sv, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" " << Printable(c.text));
        // Comparing optionals keeps a parsed 0 apart from a refusal, which a plain number could
        // not show.
        EXPECT_EQ(HexToValueStrict(c.text), c.value);
    }
}

TEST(CodecHexToValue, FallsBackToTheDefault) {
    struct Case {
        std::string_view text;
        std::uint32_t defaultValue;
        std::uint32_t value;
    };
    // The row "0" with default 7 must give 0: the default replaces text that is not a value, not a
    // value that happens to be zero.
    const std::array cases{
        Case{"1F", 7, 0x1F},     Case{"0", 7, 0},
        Case{"", 7, 7},          Case{"zz", 0xFFFFFFFF, 0xFFFFFFFF},
        Case{"100000000", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(HexToValue(c.text, c.defaultValue), c.value);
    }
}

// A typed address of either view: hex digits naming a value the view can
// name, leading zeros allowed; anything else takes the caller's default.
TEST(CodecTypedAddress, EachViewTakesWhatItCanName) {
    // The second argument gives each view a range, but Parse is not bound by it: 1F lies below
    // both ranges and FFFFFFFF above the narrow one, and both are accepted as typed.
    const AddressSpace narrow(ViewWidth::Bits32, {0x10000, 0xFFFFDFFF});
    const AddressSpace wide(ViewWidth::Bits64, {0x10000, 0x7FFFFFFFEFFF});
    // No row spells out this value, so seeing it in a result means that the text was refused.
    constexpr Address kDefault = 0x10000;
    struct Case {
        std::string_view text;
        Address narrow;
        Address wide;
    };
    // The narrow view stops at 32 bits and the wide one at 48: FFFFFFFFFFFF is still an address
    // for the wide view, and one more, 2^48, takes the default in both.
    const std::array cases{
        Case{"1F", 0x1F, 0x1F},
        Case{"FFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
        Case{"100000000", kDefault, 0x100000000},
        Case{"7fffffffefff", kDefault, 0x7FFFFFFFEFFF},
        Case{"FFFFFFFFFFFF", kDefault, 0xFFFFFFFFFFFF},
        Case{"0000FFFFFFFFFFFF", kDefault, 0xFFFFFFFFFFFF},
        Case{"1000000000000", kDefault, kDefault},  // 2^48
        Case{"10000000000000000", kDefault, kDefault},
        Case{"", kDefault, kDefault},
        Case{" 1F", kDefault, kDefault},
        Case{"0x1F", kDefault, kDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(narrow.Parse(c.text, kDefault), c.narrow);
        EXPECT_EQ(wide.Parse(c.text, kDefault), c.wide);
    }
    // Addresses are padded to the width of the view, 8 digits for 32 bits and 12 for 48.
    EXPECT_EQ(narrow.Hex(0xABC), "00000ABC");
    EXPECT_EQ(wide.Hex(0xABC), "000000000ABC");
}

}  // namespace
}  // namespace kova
