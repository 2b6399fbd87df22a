// An edit in place of a view's current cell, as a user makes it. For tests
// that link Qt Test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QString>
#include <QTest>
#include <QWidget>

namespace kova::testing {

// Edits the current cell of view in place, as F2, typing over what the
// editor offers and Enter do; the editor commits once the key's turn is
// over, and a notice the edit calls for comes once it has closed.
inline void EditCurrentCell(QWidget* view, const QString& typed) {
    QTest::keyClick(view, Qt::Key_F2);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr) << "F2 opened an editor";
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClicks(editor, typed);
    QTest::keyClick(editor, Qt::Key_Return);
    for (int turn = 0; turn < 3; ++turn) {
        QApplication::processEvents();
    }
}

}  // namespace kova::testing
