#include "ui/overlay_list.h"

#include <QItemSelectionModel>
#include <QSignalBlocker>

namespace kova {

void OverlayList::ResetSelection() {
    const QSignalBlocker quiet(this);
    selectionModel()->clear();
}

void OverlayList::focusInEvent(QFocusEvent* event) {
    if (currentIndex().isValid()) {
        QListWidget::focusInEvent(event);
        return;
    }
    const QSignalBlocker quiet(this);
    QListWidget::focusInEvent(event);
    selectionModel()->clear();
}

QModelIndex OverlayList::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (action == MoveEnd && !currentIndex().isValid() && count() > 0) {
        return model()->index(count() - 1, 0);
    }
    return QListWidget::moveCursor(action, modifiers);
}

}  // namespace kova
