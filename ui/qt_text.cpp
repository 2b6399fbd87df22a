#include "ui/qt_text.h"

#include <QAction>

#include <utility>

namespace kova {

QString ToQt(const CodePage& codePage, std::string_view bytes) {
    const std::string utf8 = codePage.ToUtf8(bytes);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString ToQtGrid(const CodePage& codePage, std::string_view bytes) {
    const std::string utf8 = codePage.ToUtf8(bytes, ".");
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // Characters that would not keep to their cells, each replaced by one of
    // the same look and width:
    // - Qt lays out the soft hyphen (Windows-1252 AD) with no width inside a
    //   line;
    // - the half-width voiced and semi-voiced sound marks (Shift-JIS DE, DF)
    //   join the character before them, so no caret, and no click, can stand
    //   between the two;
    // - the Japanese gothic has no n-ary summation (Shift-JIS 8794), and a
    //   fallback font of another width would draw it.
    static constexpr std::pair<char16_t, char16_t> kStandIns[] = {
        {0x00AD, u'-'},
        {0xFF9E, 0x02DD},  // DOUBLE ACUTE ACCENT
        {0xFF9F, 0x00BA},  // MASCULINE ORDINAL INDICATOR
        {0x2211, 0x03A3},  // GREEK CAPITAL LETTER SIGMA
    };
    for (const auto& [drawn, standIn] : kStandIns) {
        text.replace(QChar(drawn), QChar(standIn));
    }
    return text;
}

std::string CaptionOf(const CodePage& codePage, const QAction& item) {
    return FromQt(codePage, item.text());
}

std::string FromQt(const CodePage& codePage, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return codePage.FromUtf8(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace kova
