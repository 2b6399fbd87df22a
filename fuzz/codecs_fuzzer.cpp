// The codecs on any text: hex text to bytes and back, display text to bytes,
// hex fields to values. Destinations are vectors of exactly the room given,
// so a write past their end is an ASan report.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codecs.h"
#include "fuzz/fuzz_check.h"

namespace {

using kova::Bytes;
using kova::MutableBytes;

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

int DigitOf(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// HexToBytes with unlimited room, read character by character: blanks are
// skipped, a pair is the next two characters, a blank or the end after the
// first one makes it a one-digit pair, and a pair with a non-digit is 00.
std::vector<std::uint8_t> ExpectedHexBytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        if (i >= text.size()) {
            return out;
        }
        const int high = DigitOf(text[i]);
        if (i + 1 >= text.size() || IsBlank(text[i + 1])) {
            out.push_back(static_cast<std::uint8_t>(std::max(high, 0)));
        } else {
            const int low = DigitOf(text[i + 1]);
            out.push_back(high < 0 || low < 0 ? 0 : static_cast<std::uint8_t>(high * 16 + low));
        }
        i += 2;
    }
}

// A hex field: digits only, at least one, at most eight after leading zeros.
std::optional<std::uint32_t> ExpectedHexValue(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return DigitOf(c) >= 0; })) {
        return std::nullopt;
    }
    const std::size_t significant = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - significant > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text.substr(significant)) {
        value = value * 16 + static_cast<std::uint32_t>(DigitOf(c));
    }
    return value;
}

// HexToBytes into a destination of exactly room bytes.
std::vector<std::uint8_t> ReadHex(std::string_view text, std::size_t room) {
    std::vector<std::uint8_t> destination(room, 0xEE);
    const std::int32_t count = kova::HexToBytes(text, destination);
    KOVA_FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(count) <= room);
    destination.resize(static_cast<std::size_t>(count));
    return destination;
}

void CheckHexToBytes(std::string_view text, std::size_t roomChoice) {
    const std::vector<std::uint8_t> expected = ExpectedHexBytes(text);
    // ceil(L/2) bytes of room take the whole text.
    const std::size_t enough = (text.size() + 1) / 2;
    KOVA_FUZZ_CHECK(expected.size() <= enough);
    KOVA_FUZZ_CHECK(ReadHex(text, enough) == expected);

    // Less room: the leading bytes of the same result.
    const std::size_t room = roomChoice % (enough + 2);
    const std::vector<std::uint8_t> got = ReadHex(text, room);
    const std::size_t count = std::min(room, expected.size());
    KOVA_FUZZ_CHECK(got.size() == count);
    KOVA_FUZZ_CHECK(std::equal(got.begin(), got.end(), expected.begin()));

    KOVA_FUZZ_CHECK(kova::HexToBytes(text, MutableBytes{}) == 0);
}

void CheckHexRoundTrip(Bytes bytes) {
    const std::string hex = kova::BytesToHex(bytes);
    KOVA_FUZZ_CHECK(hex.size() == (bytes.empty() ? 0 : bytes.size() * 3 - 1));
    const std::vector<std::uint8_t> original(bytes.begin(), bytes.end());
    KOVA_FUZZ_CHECK(ReadHex(hex, bytes.size()) == original);

    // Lower case and no blanks read the same.
    std::string compact;
    for (const char c : hex) {
        if (c != ' ') {
            compact.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    KOVA_FUZZ_CHECK(ReadHex(compact, bytes.size()) == original);
}

void CheckText(std::string_view text, std::size_t roomChoice) {
    const std::size_t room = roomChoice % (text.size() + 2);
    std::vector<std::uint8_t> destination(room, 0xEE);
    const std::int32_t count = kova::TextToBytes(text, destination);
    KOVA_FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(count) == std::min(room, text.size()));
    KOVA_FUZZ_CHECK(
        std::equal(destination.begin(), destination.begin() + count, text.begin(),
                   [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); }));

    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const std::string shown = kova::BytesToText(bytes);
    KOVA_FUZZ_CHECK(shown.size() == text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t byte = bytes[i];
        const bool hidden = byte < 0x20 || byte == 0x7F || byte == 0xFF;
        KOVA_FUZZ_CHECK(static_cast<std::uint8_t>(shown[i]) ==
                        (hidden ? kova::kReplacementByte : byte));
    }
}

void CheckValues(std::string_view text, std::uint32_t defaultValue, std::uint32_t value,
                 int minDigits) {
    const std::optional<std::uint32_t> strict = kova::HexToValueStrict(text);
    KOVA_FUZZ_CHECK(strict == ExpectedHexValue(text));
    KOVA_FUZZ_CHECK(kova::HexToValue(text, defaultValue) == strict.value_or(defaultValue));

    const std::string hex = kova::ValueToHex(value, minDigits);
    std::size_t digits = 1;
    while (digits < 8 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    KOVA_FUZZ_CHECK(hex.size() ==
                    std::max(digits, static_cast<std::size_t>(std::max(minDigits, 0))));
    KOVA_FUZZ_CHECK(kova::HexToValueStrict(hex) == value);
}

// CopyBytes and SameBytes inside one buffer, overlaps included.
void CheckCopy(std::string_view text, std::size_t from, std::size_t to, std::int32_t n) {
    std::vector<std::uint8_t> buffer(text.begin(), text.end());
    from = text.empty() ? 0 : from % (text.size() + 1);
    to = text.empty() ? 0 : to % (text.size() + 1);
    const Bytes source(buffer.data() + from, buffer.size() - from);
    const MutableBytes destination(buffer.data() + to, buffer.size() - to);

    std::vector<std::uint8_t> expected = buffer;
    const std::size_t count =
        n <= 0 ? 0 : std::min({static_cast<std::size_t>(n), source.size(), destination.size()});
    for (std::size_t i = 0; i < count; ++i) {
        expected[to + i] = expected[from + i];
    }
    const bool same =
        n <= 0 || (static_cast<std::size_t>(n) <= source.size() &&
                   static_cast<std::size_t>(n) <= destination.size() &&
                   std::equal(source.begin(), source.begin() + n, destination.begin()));
    KOVA_FUZZ_CHECK(kova::SameBytes(source, destination, n) == same);

    kova::CopyBytes(destination, source, n);
    KOVA_FUZZ_CHECK(buffer == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The numbers come off the end of the input; the text is what is left.
    const auto room = input.ConsumeIntegral<std::uint16_t>();
    const auto defaultValue = input.ConsumeIntegral<std::uint32_t>();
    const auto value = input.ConsumeIntegral<std::uint32_t>();
    const int minDigits = input.ConsumeIntegralInRange(-2, 12);
    const auto from = input.ConsumeIntegral<std::uint16_t>();
    const auto to = input.ConsumeIntegral<std::uint16_t>();
    const auto n = input.ConsumeIntegralInRange<std::int32_t>(-4, 4096);
    const std::string text = input.ConsumeRemainingBytesAsString();

    CheckHexToBytes(text, room);
    CheckHexRoundTrip(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    CheckText(text, room);
    CheckValues(text, defaultValue, value, minDigits);
    CheckCopy(text, from, to, n);
    return 0;
}
