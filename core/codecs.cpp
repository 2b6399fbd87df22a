#include "core/codecs.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace kova {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// n is a signed count and may be zero or negative; spans measure in size_t.
std::size_t ClampCount(std::int32_t n, std::size_t a, std::size_t b) {
    if (n <= 0) {
        return 0;
    }
    return std::min({static_cast<std::size_t>(n), a, b});
}

// Not isxdigit: that depends on the C locale and takes negative chars badly.
int HexDigitValue(char c) {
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

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
    // Compared as unsigned so that code-page bytes 80..FF count as ordinary
    // characters, not as blanks.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool SameBytes(Bytes a, Bytes b, std::int32_t n) {
    if (n <= 0) {
        return true;
    }
    const auto count = static_cast<std::size_t>(n);
    if (a.size() < count || b.size() < count) {
        return false;
    }
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(count), b.begin());
}

void CopyBytes(MutableBytes destination, Bytes source, std::int32_t n) {
    const std::size_t count = ClampCount(n, destination.size(), source.size());
    // Strictly front to back, not memmove: a destination that overlaps the
    // source further on repeats the leading bytes, the way a byte loop does.
    for (std::size_t i = 0; i < count; ++i) {
        destination[i] = source[i];
    }
}

std::string BytesToHex(Bytes source) {
    if (source.empty()) {
        return {};
    }
    std::string text(source.size() * 3 - 1, ' ');
    std::size_t at = 0;
    for (const std::uint8_t byte : source) {
        text[at] = kHexDigits[byte >> 4];
        text[at + 1] = kHexDigits[byte & 0x0F];
        at += 3;
    }
    return text;
}

std::int32_t HexToBytes(std::string_view text, MutableBytes destination) {
    const std::size_t room = std::min(
        destination.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    std::size_t count = 0;
    text = TrimBlanks(text);
    // Pairs are taken two characters at a time from the front, so "1 2" reads
    // as two bytes while "123" reads as 12 03: a blank only ends a pair early.
    while (!text.empty() && count < room) {
        const std::string_view pair = TrimBlanks(text.substr(0, 2));
        destination[count] = static_cast<std::uint8_t>(HexToValue(pair, 0) & 0xFF);
        ++count;
        text.remove_prefix(std::min<std::size_t>(2, text.size()));
        text = TrimBlanks(text);
    }
    return static_cast<std::int32_t>(count);
}

std::string BytesToText(Bytes source) {
    std::string text(source.size(), '\0');
    for (std::size_t i = 0; i < source.size(); ++i) {
        const std::uint8_t byte = source[i];
        const bool hidden = byte < 0x20 || byte == 0x7F || byte == 0xFF;
        text[i] = static_cast<char>(hidden ? kReplacementByte : byte);
    }
    return text;
}

std::int32_t TextToBytes(std::string_view text, MutableBytes destination) {
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const auto count =
        static_cast<std::int32_t>(std::min({text.size(), destination.size(), limit}));
    const Bytes source(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    CopyBytes(destination, source, count);
    return count;
}

std::string ValueToHex(std::uint64_t value, int minDigits) {
    char digits[16];
    std::size_t used = 0;
    do {
        digits[used++] = kHexDigits[value & 0x0F];
        value >>= 4;
    } while (value != 0);

    const std::size_t width =
        std::max(used, minDigits > 0 ? static_cast<std::size_t>(minDigits) : 0);
    std::string text(width, '0');
    for (std::size_t i = 0; i < used; ++i) {
        text[width - 1 - i] = digits[i];
    }
    return text;
}

std::optional<std::uint64_t> HexToNumber(std::string_view text, std::uint64_t end) {
    if (text.empty()) {
        return std::nullopt;
    }
    // Checked after every digit, before the next could overflow, so any run
    // of leading zeros passes and no value can wrap before it is rejected.
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value >= end || value >> 60 != 0) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<std::uint32_t> HexToValueStrict(std::string_view text) {
    const std::optional<std::uint64_t> value = HexToNumber(text, std::uint64_t{1} << 32);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::uint32_t HexToValue(std::string_view text, std::uint32_t defaultValue) {
    return HexToValueStrict(text).value_or(defaultValue);
}

}  // namespace kova
