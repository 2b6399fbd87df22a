#include "ui/qt_text.h"

namespace kova {

QString ToQt(const CodePage& codePage, std::string_view bytes) {
    const std::string utf8 = codePage.ToUtf8(bytes);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString ToQtGrid(const CodePage& codePage, std::string_view bytes) {
    const std::string utf8 = codePage.ToUtf8(bytes, ".");
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string FromQt(const CodePage& codePage, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return codePage.FromUtf8(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace kova
