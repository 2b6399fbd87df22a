// A list box for the overlays: nothing is current until the user picks an
// item, so that the first click or arrow key always changes the selection
// and acts. QListWidget would make the first item current on focus, which
// would run the list's handler for "Cancel" by itself.
#pragma once

#include <QListWidget>

namespace kova {

class OverlayList : public QListWidget {
    Q_OBJECT
  public:
    using QListWidget::QListWidget;

    // Drops the current item without telling anyone.
    void ResetSelection();

  protected:
    void focusInEvent(QFocusEvent* event) override;
    // With nothing current, QListView sends every key to the first item;
    // End still goes to the last.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
};

}  // namespace kova
