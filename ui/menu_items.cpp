#include "ui/menu_items.h"

#include <QAction>
#include <QMenu>

namespace kova {

QAction* AddMenuItem(QMenu* menu, const char* name, const QString& caption,
                     const QKeySequence& shortcut) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(name);
    action->setShortcut(shortcut);
    // Shortcuts reach their commands wherever the focus is in the window.
    action->setShortcutContext(Qt::WindowShortcut);
    return action;
}

void AddMenuSeparator(QMenu* menu, const char* name) {
    menu->addSeparator()->setObjectName(name);
}

QMenu* AddSubmenu(QMenu* menu, const char* name, const QString& caption) {
    QMenu* submenu = menu->addMenu(caption);
    submenu->setObjectName(name);
    submenu->menuAction()->setObjectName(name);
    return submenu;
}

}  // namespace kova
