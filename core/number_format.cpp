/*
 * Moves numbers between memory bytes, 64-bit words of bits, and text. LoadNumber and StoreNumber
 * deal with byte order, so the other functions see only the bits and the type. SignedValue and
 * FloatValue give those bits their numeric meaning, and ParseNumber and FormatNumber convert from
 * and to what a user types and reads.
 */
#include "core/number_format.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "core/number_literal.h"

namespace kova {

std::size_t NumberFormat::Width() const {
    switch (type) {
        case NumberType::Byte1:
            return 1;
        case NumberType::Byte2:
            return 2;
        case NumberType::Byte4:
        case NumberType::Float:
            return 4;
        case NumberType::Byte8:
        case NumberType::Double:
            return 8;
    }
    return 4;
}

NumberBits NumberFormat::Mask() const {
    const std::size_t bits = Width() * 8;
    // Shifting a 64-bit word by 64 is undefined, so the full width has its own case.
    return bits == 64 ? ~NumberBits{0} : (NumberBits{1} << bits) - 1;
}

NumberBits LoadNumber(const NumberFormat& format, Bytes bytes) {
    const std::size_t width = format.Width();
    NumberBits value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Bytes are taken from the most significant down: little-endian 34 12 starts at index 1
        // and gives 0x1234.
        const std::size_t from = format.bigEndian ? i : width - 1 - i;
        value = (value << 8) | bytes[from];
    }
    return value;
}

void StoreNumber(const NumberFormat& format, NumberBits value, MutableBytes destination) {
    const std::size_t width = format.Width();
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t to = format.bigEndian ? width - 1 - i : i;
        destination[to] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::int64_t SignedValue(const NumberFormat& format, NumberBits value) {
    const std::size_t unused = 64 - format.Width() * 8;
    // The left shift brings the type's sign bit to bit 63 and the signed right shift copies it
    // back down: for one byte, FF moves by 56 and returns as -1.
    return static_cast<std::int64_t>(value << unused) >> unused;
}

double FloatValue(const NumberFormat& format, NumberBits value) {
    if (format.type == NumberType::Float) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(value));
    }
    return std::bit_cast<double>(value);
}

std::string FormatNumber(const NumberFormat& format, NumberBits value) {
    char text[64];
    std::to_chars_result written{};
    if (format.type == NumberType::Float) {
        const float single = std::bit_cast<float>(static_cast<std::uint32_t>(value));
        // Handled apart because to_chars may add a sign or other detail to a NaN.
        if (std::isnan(single)) {
            return "nan";
        }
        written = std::to_chars(std::begin(text), std::end(text), single);
    } else if (format.type == NumberType::Double) {
        const double number = std::bit_cast<double>(value);
        if (std::isnan(number)) {
            return "nan";
        }
        written = std::to_chars(std::begin(text), std::end(text), number);
    } else if (format.isUnsigned) {
        written = std::to_chars(std::begin(text), std::end(text), value & format.Mask());
    } else {
        written = std::to_chars(std::begin(text), std::end(text), SignedValue(format, value));
    }
    // to_chars writes no terminator, so the length comes from written.ptr.
    return std::string(text, written.ptr);
}

std::optional<NumberBits> ParseNumber(const NumberFormat& format, std::string_view text) {
    const auto literal = ReadLiteral(TrimBlanks(text));
    if (!literal) {
        return std::nullopt;
    }
    if (!format.IsFloat()) {
        return IntegerOf(*literal, format);
    }
    const auto value = FloatOf(*literal, format);
    if (!value) {
        return std::nullopt;
    }
    if (format.type == NumberType::Float) {
        // FloatOf has already rounded the digits to a float, so this cast loses nothing; the 32
        // bits widen with zeros above them, as NumberBits requires.
        return std::bit_cast<std::uint32_t>(static_cast<float>(*value));
    }
    return std::bit_cast<NumberBits>(*value);
}

}  // namespace kova
