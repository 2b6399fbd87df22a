// The address list's panel below the dump: a table whose rows are chosen
// with the mouse and with Shift and the arrow keys, Home and End. Its own
// keys: Enter goes to the entry (as a double click on its Type does), F2
// or a double click on another cell edits it, Space holds the entry at its
// value or releases it, Delete removes the chosen entries, Ctrl+C copies
// them as text and Escape gives the keyboard back to the dump.
#pragma once

#include <QTableView>

#include <vector>

namespace kova {

class AddressListPanel : public QTableView {
    Q_OBJECT
  public:
    explicit AddressListPanel(QWidget* parent = nullptr);

    // The chosen rows, ascending.
    std::vector<int> ChosenRows() const;

  signals:
    void GoTo(int row);
    void ToggleHold(std::vector<int> rows);
    void Remove(std::vector<int> rows);
    void Copy(std::vector<int> rows);
    void Leave();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Home and End go to the first and the last row, as in a list.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

}  // namespace kova
