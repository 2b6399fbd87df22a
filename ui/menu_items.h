// Items of the window's menu as every command class adds them: named after
// the control they stand for, with a shortcut that reaches them wherever
// the keyboard is in the window.
#pragma once

#include <QKeySequence>
#include <QString>

class QAction;
class QMenu;

namespace kova {

QAction* AddMenuItem(QMenu* menu, const char* name, const QString& caption,
                     const QKeySequence& shortcut = {});
void AddMenuSeparator(QMenu* menu, const char* name);
// A submenu of menu, its action named as the menu is.
QMenu* AddSubmenu(QMenu* menu, const char* name, const QString& caption);

}  // namespace kova
