// Conversions between bytes, hex text, display text and hex numbers.
//
// Texts are byte strings in the build's code page; a text's length is its
// byte count. Every routine that writes takes its destination as a span and
// never writes past it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kova {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Shown in display text in place of the bytes 00..1F, 7F and FF.
inline constexpr std::uint8_t kReplacementByte = 0xA5;

// True when n <= 0 or the first n bytes of a and b are equal. A run shorter
// than n cannot match.
bool SameBytes(Bytes a, Bytes b, std::int32_t n);

// Copies n bytes from source to destination, front to back; nothing when
// n <= 0. Copies no more than either span holds. A destination that overlaps
// the source further on repeats the source's leading bytes.
void CopyBytes(MutableBytes destination, Bytes source, std::int32_t n);

// The text without the characters 00..20 (blanks and control characters) at
// either end. Code-page bytes 80..FF are ordinary characters.
std::string_view TrimBlanks(std::string_view text);

// "0A 1B 2C": two upper-case digits a byte, one blank between bytes.
std::string BytesToHex(Bytes source);

// Reads pairs of hex digits, with or without blanks between them, into
// destination and gives the count written. Characters 00..20 separate; a
// pair that is not hex gives 00. Stops when destination is full, leaving the
// rest of the text unread; ceil(L/2) bytes of room are always enough.
std::int32_t HexToBytes(std::string_view text, MutableBytes destination);

// One character a byte; control bytes, 7F and FF become kReplacementByte.
std::string BytesToText(Bytes source);

// Copies the text's bytes (no terminator) into destination and gives their
// count. Copies at most destination.size() bytes.
std::int32_t TextToBytes(std::string_view text, MutableBytes destination);

// Upper-case hex digits, padded on the left with '0' to minDigits.
std::string ValueToHex(std::uint64_t value, int minDigits);

// The value of a hex field: one or more hex digits and nothing else, value
// below end (leading zeros allowed). nullopt for any other text.
std::optional<std::uint64_t> HexToNumber(std::string_view text, std::uint64_t end);

// HexToNumber below 2^32.
std::optional<std::uint32_t> HexToValueStrict(std::string_view text);

// HexToValueStrict, or defaultValue when the text is not a hex field.
std::uint32_t HexToValue(std::string_view text, std::uint32_t defaultValue);

}  // namespace kova
