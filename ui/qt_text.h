// The boundary between the program's code-page texts and Qt's Unicode.
#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "core/code_page.h"

namespace kova {

QString ToQt(const CodePage& codePage, std::string_view bytes);
std::string FromQt(const CodePage& codePage, const QString& text);

}  // namespace kova
