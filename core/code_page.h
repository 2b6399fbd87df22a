// The build's 8-bit code page and its conversion to and from UTF-8.
//
// Inside the program every text is bytes in one code page (Windows-1252 or
// Shift-JIS); UTF-8 appears only where the system or the toolkit speaks it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// One character of code-page text: how many bytes it takes and its UTF-8
// form, empty when the code page leaves those bytes undefined (an undefined
// byte, or a lead byte without a valid trail byte, is a character of one
// byte).
struct CodePageCharacter {
    std::size_t size = 0;
    std::string utf8;
};

class CodePage {
  public:
    // name is an iconv encoding name, e.g. "CP1252" or "CP932". An unknown
    // name falls back to plain ASCII handling. The converters are opened
    // once, here; a code page may be used from several threads.
    explicit CodePage(std::string name);
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    const std::string& Name() const { return name_; }

    // UTF-8 to code-page bytes. A character the code page cannot hold, or a
    // malformed UTF-8 sequence, becomes '?'.
    std::string FromUtf8(std::string_view utf8) const;
    // The same, cut to at most maxBytes without splitting a character.
    std::string FromUtf8(std::string_view utf8, std::size_t maxBytes) const;

    // Code-page bytes to UTF-8. A byte or byte pair the code page leaves
    // undefined becomes U+FFFD, one for each byte, so nothing is dropped.
    std::string ToUtf8(std::string_view bytes) const;
    // The same with another UTF-8 text in place of each undefined byte; the
    // hex view uses one that every monospace font draws in one cell.
    std::string ToUtf8(std::string_view bytes, std::string_view substitute) const;

    // The characters of code-page text, in order; their sizes add up to the
    // text's length.
    std::vector<CodePageCharacter> Characters(std::string_view bytes) const;

  private:
    struct Converters;

    std::string name_;
    std::unique_ptr<Converters> converters_;
};

}  // namespace kova
