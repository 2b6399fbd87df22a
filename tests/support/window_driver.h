// Reaching the window as a user does: its commands by the name of their menu
// item, and the entries its lists show.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QListWidget>
#include <QStringList>
#include <QWidget>

namespace kova::testing {

// Triggers a menu command, as its menu entry or its key would.
inline void Trigger(QWidget& window, const char* item) {
    auto* action = window.findChild<QAction*>(item);
    ASSERT_NE(action, nullptr) << item;
    action->trigger();
}

// The entries of a list, in order.
inline QStringList Items(const QListWidget* list) {
    QStringList items;
    for (int i = 0; list != nullptr && i < list->count(); ++i) {
        items << list->item(i)->text();
    }
    return items;
}

}  // namespace kova::testing
