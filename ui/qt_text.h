// The boundary between the program's code-page texts and Qt's Unicode.
#pragma once

#include <QString>

class QAction;

#include <string>
#include <string_view>

#include "core/code_page.h"

namespace kova {

QString ToQt(const CodePage& codePage, std::string_view bytes);
std::string FromQt(const CodePage& codePage, const QString& text);

// A menu item's caption in the code page, which the prompts and file
// dialogs it opens take as theirs.
std::string CaptionOf(const CodePage& codePage, const QAction& item);

// For the hex view: every byte takes one cell and a double-byte character
// two, so the dump stays a grid. A byte the code page leaves undefined shows
// as '.', which every monospace font draws in one cell.
QString ToQtGrid(const CodePage& codePage, std::string_view bytes);

}  // namespace kova
