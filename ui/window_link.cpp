#include "ui/window_link.h"

#include <QAction>

#include "ui/qt_text.h"

namespace kova {

std::string WindowLink::CaptionOf(const QAction* item) const {
    return FromQt(services.codePage, item->text());
}

QString WindowLink::QtText(const std::string& text) const {
    return ToQt(services.codePage, text);
}

}  // namespace kova
