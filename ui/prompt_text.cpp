/*
 * Tracks, for each UTF-16 unit of a field's text, whether it was offered or typed. The constructor
 * splits the offered bytes into characters; Edit compares each new text with the last one and
 * carries the origins over; Bytes joins the original bytes with the converted typing. The text,
 * its origins and the history change together, since an origin is found by its position in the
 * text.
 */
#include "ui/prompt_text.h"

#include <algorithm>

namespace kova {

PromptText::PromptText(const CodePage& codePage, std::string_view offered) : codePage_(codePage) {
    std::size_t at = 0;
    for (const CodePageCharacter& character : codePage_.Characters(offered)) {
        Offered piece{std::string(offered.substr(at, character.size)),
                      character.utf8.empty() ? QString(QChar(0xFFFD))
                                             : QString::fromStdString(character.utf8)};
        at += character.size;
        text_ += piece.text;
        // The index goes in once per UTF-16 unit, before the piece is added, so size() is the
        // index it will get. If the third character takes a surrogate pair, 2 is entered twice.
        origin_.insert(origin_.end(), static_cast<std::size_t>(piece.text.size()),
                       static_cast<int>(offered_.size()));
        offered_.push_back(std::move(piece));
    }
    history_.emplace_back(text_, origin_);
}

std::string PromptText::Bytes() const {
    return BytesOf(text_, origin_);
}

// Typed units gather in a run that is converted as a whole, so a surrogate pair is never split.
// Origins 0, kTyped, 1 give the first character's own bytes, the converted unit, then the second's
// bytes.
std::string PromptText::BytesOf(const QString& text, const std::vector<int>& origin) const {
    std::string out;
    QString typed;
    const auto flushTyped = [&] {
        if (!typed.isEmpty()) {
            const QByteArray utf8 = typed.toUtf8();
            out += codePage_.FromUtf8(
                std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
            typed.clear();
        }
    };
    for (qsizetype i = 0; i < text.size();) {
        const int from = origin[static_cast<std::size_t>(i)];
        if (from != kTyped) {
            // An offered character counts only while all of it is there.
            const qsizetype length = offered_[static_cast<std::size_t>(from)].text.size();
            const auto begin = origin.begin() + i;
            if (i + length <= text.size() &&
                std::all_of(begin, begin + length, [from](int o) { return o == from; })) {
                // The typing before this character must go out first, or the bytes would change
                // order.
                flushTyped();
                out += offered_[static_cast<std::size_t>(from)].bytes;
                i += length;
                continue;
            }
        }
        // Units left over from a partly removed offered character come here as well and are
        // converted like typing.
        typed += text[i];
        ++i;
    }
    flushTyped();
    return out;
}

std::size_t PromptText::ByteCount(const QString& text, const std::vector<int>& origin) const {
    return BytesOf(text, origin).size();
}

QString PromptText::Edit(const QString& text, int& cursor, std::size_t limit) {
    // A text held before returns with its first recorded origins, whatever the limit, and the
    // caret stays put. The constructor's entry makes this work for the offered text too.
    for (const auto& [earlier, origin] : history_) {
        if (earlier == text) {
            text_ = text;
            origin_ = origin;
            return text;
        }
    }

    // One edit changes one stretch: the longest equal head and tail around
    // it stay. Where that is ambiguous (deleting one of two equal
    // characters), the caret says where the stretch ends.
    const qsizetype oldSize = text_.size();
    // Take "aa" cut to "a": head and tail both match 1 unit. With the caret at 0, tail stays 1 and
    // head drops to 0, so the second "a" keeps its bytes; with the caret at 1, tail becomes 0 and
    // the first one does.
    const qsizetype newSize = text.size();
    const qsizetype common = std::min(oldSize, newSize);
    qsizetype head = 0;
    while (head < common && text[head] == text_[head]) {
        ++head;
    }
    qsizetype tail = 0;
    while (tail < common && text[newSize - 1 - tail] == text_[oldSize - 1 - tail]) {
        ++tail;
    }
    tail = std::min(tail, newSize - std::clamp<qsizetype>(cursor, 0, newSize));
    // Keeps head and tail from overlapping in the shorter text, where one unit would otherwise
    // count twice.
    head = std::min(head, common - tail);

    const QString left = text.left(head);
    const QString right = text.right(tail);
    QString inserted = text.mid(head, newSize - head - tail);
    std::vector<int> kept(origin_.begin(), origin_.begin() + head);
    const std::vector<int> keptRight(origin_.end() - tail, origin_.end());

    const auto originsWith = [&](const QString& middle) {
        std::vector<int> origin = kept;
        origin.insert(origin.end(), static_cast<std::size_t>(middle.size()), kTyped);
        origin.insert(origin.end(), keptRight.begin(), keptRight.end());
        return origin;
    };
    const std::size_t bytes = ByteCount(text, originsWith(inserted));
    // The second test lets an overlong text shrink step by step: with a limit of 10, going from 14
    // bytes to 13 passes.
    if (bytes > limit && bytes > ByteCount(text_, origin_)) {
        // Keep as much of the insertion as fits, whole characters only.
        std::size_t used = ByteCount(left + right, originsWith({}));
        QString fits;
        for (qsizetype i = 0; i < inserted.size();) {
            const qsizetype step =
                (inserted[i].isHighSurrogate() && i + 1 < inserted.size()) ? 2 : 1;
            const QByteArray utf8 = inserted.mid(i, step).toUtf8();
            const std::size_t size =
                codePage_
                    .FromUtf8(
                        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())))
                    .size();
            // Stops at the first character that does not fit, even if a shorter one follows: with
            // 4 of 5 bytes used, a two-byte character ends the loop.
            if (used + size > limit) {
                break;
            }
            fits += inserted.mid(i, step);
            used += size;
            i += step;
        }
        inserted = fits;
        cursor = static_cast<int>(head + inserted.size());
    }

    text_ = left + inserted + right;
    origin_ = originsWith(inserted);
    history_.emplace_back(text_, origin_);
    return text_;
}

}  // namespace kova
