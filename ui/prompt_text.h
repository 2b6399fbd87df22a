// The text of a prompt field together with the code-page bytes behind it.
//
// A prompt is offered bytes (the current pattern, the bytes at an address)
// and gives bytes back. Converting them to Unicode and back is lossy: a byte
// the code page leaves undefined comes back as '?', and a pair whose
// character has a second pair in the code page comes back as that other
// pair. So every character keeps the bytes it was made from for as long as
// the user leaves it alone; only what the user typed is converted.
#pragma once

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/code_page.h"

namespace kova {

class PromptText {
  public:
    // A character the code page leaves undefined shows as U+FFFD.
    PromptText(const CodePage& codePage, std::string_view offered);

    const QString& Text() const { return text_; }

    // The bytes of the text: each untouched character's own, the
    // conversion of everything typed.
    std::string Bytes() const;

    // Takes the field's text after an edit; cursor is where the caret stands
    // after it, which tells which of several equal characters the edit took.
    // An edit that grows the text past limit bytes keeps only as much of
    // what it inserted as still fits (a text already longer may shrink).
    // Gives the text the field is to hold and moves cursor to the end of
    // what was kept.
    QString Edit(const QString& text, int& cursor, std::size_t limit);

  private:
    // Where a character of the text came from: an index into offered_, or
    // kTyped.
    static constexpr int kTyped = -1;

    struct Offered {
        std::string bytes;
        QString text;
    };

    std::size_t ByteCount(const QString& text, const std::vector<int>& origin) const;
    std::string BytesOf(const QString& text, const std::vector<int>& origin) const;

    const CodePage& codePage_;
    std::vector<Offered> offered_;
    QString text_;
    std::vector<int> origin_;  // one entry for each UTF-16 unit of text_
    // Every text the field has held, with its origins: undo brings a text
    // back whole, and with it the bytes of its characters.
    std::vector<std::pair<QString, std::vector<int>>> history_;
};

}  // namespace kova
