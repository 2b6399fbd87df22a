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

}  // namespace kova
