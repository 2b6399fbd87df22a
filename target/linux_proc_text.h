// Reading the small text files and links of /proc (or of a tree that stands
// for it) and the decimal numbers they hold.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kova::target {

// The whole of an open file, read from its start; none when it cannot be.
std::optional<std::string> ReadWholeFile(int fd);
std::optional<std::string> ReadWholeFile(const std::string& path);
// The file name in the open folder.
std::optional<std::string> ReadWholeFileAt(int folder, const char* name);

// Where a symbolic link points; none when it cannot be read (errno says
// why).
std::optional<std::string> ReadLink(const std::string& path);
std::optional<std::string> ReadLinkAt(int folder, const char* name);

// A decimal number that is the whole of text.
template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
    Number value{};
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    if (text.empty() || error != std::errc{} || end != last) {
        return std::nullopt;
    }
    return value;
}

}  // namespace kova::target
