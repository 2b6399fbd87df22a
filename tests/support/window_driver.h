// Reaching the window as a user does: its commands by the name of their menu
// item, the entries its lists show, the range prompts, and a click into the
// dump.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include <QAction>
#include <QCoreApplication>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextBlock>
#include <QWidget>

#include "tests/support/scripted_dialogs.h"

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

// Opens the process list and chooses the process of this id, as a click on
// its entry would; the test fails when no entry shows it.
inline void ChooseProcess(QWidget& window, std::uint32_t pid) {
    Trigger(window, "miOpenProcess");
    auto* processes = window.findChild<QListWidget*>("lbProcess");
    ASSERT_NE(processes, nullptr);
    const QString entry = QString::asprintf("%08X ", pid);
    for (int i = 1; i < processes->count(); ++i) {
        if (processes->item(i)->text().startsWith(entry)) {
            processes->setCurrentRow(i);
            return;
        }
    }
    FAIL() << "no entry for " << entry.toStdString();
}

// Sets the search range through its two prompts.
inline void SetRange(QWidget& window, ScriptedDialogs& dialogs, const char* first,
                     const char* last) {
    dialogs.AnswerQuery(first);
    dialogs.AnswerQuery(last);
    Trigger(window, "miFromTo");
}

// Puts the dump's caret at a row and column, or selects from there to
// selectTo in the same row, as a press and a drag would.
inline void PlaceCaret(QPlainTextEdit* view, int row, int column, int selectTo = -1) {
    const QTextBlock block = view->document()->findBlockByNumber(row);
    ASSERT_TRUE(block.isValid()) << "row " << row;
    QTextCursor caret(block);
    caret.setPosition(block.position() + column);
    if (selectTo >= 0) {
        caret.setPosition(block.position() + selectTo, QTextCursor::KeepAnchor);
    }
    view->setTextCursor(caret);
}

// Lets go of the mouse over the dump where its caret stands, which ends a
// click there, and lets the window act on it.
inline void ReleaseMouseOnView(QPlainTextEdit* view) {
    const QPoint at = view->cursorRect().center();
    QMouseEvent release(QEvent::MouseButtonRelease, at, view->viewport()->mapToGlobal(at),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &release);
    QCoreApplication::processEvents();
}

// A click into the dump at a row and column (with a selection to selectTo).
inline void ClickView(QPlainTextEdit* view, int row, int column, int selectTo = -1) {
    PlaceCaret(view, row, column, selectTo);
    ReleaseMouseOnView(view);
}

}  // namespace kova::testing
