#include "ui/address_list_panel.h"

#include <QHeaderView>
#include <QKeyEvent>

#include <algorithm>

#include "ui/address_table_model.h"

namespace kova {

AddressListPanel::AddressListPanel(QWidget* parent) : QTableView(parent) {
    setObjectName("lvAddressList");
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // F2 and a double click edit; typing alone does not, so Space and the
    // window's keys stay commands.
    setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::DoubleClicked);
    setTabKeyNavigation(false);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
}

std::vector<int> AddressListPanel::ChosenRows() const {
    std::vector<int> rows;
    if (selectionModel() == nullptr) {
        return rows;
    }
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

void AddressListPanel::keyPressEvent(QKeyEvent* event) {
    const bool plain =
        event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (state() != QAbstractItemView::EditingState) {
        if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            if (currentIndex().isValid()) {
                emit GoTo(currentIndex().row());
            }
            return;
        }
        if (plain && event->key() == Qt::Key_Space) {
            emit ToggleHold(ChosenRows());
            return;
        }
        if (plain && event->key() == Qt::Key_Delete) {
            emit Remove(ChosenRows());
            return;
        }
        if (event->matches(QKeySequence::Copy)) {
            emit Copy(ChosenRows());
            return;
        }
        if (plain && event->key() == Qt::Key_Escape) {
            emit Leave();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

QModelIndex AddressListPanel::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if ((action == MoveHome || action == MoveEnd) && model() != nullptr &&
        model()->rowCount() > 0) {
        const int column = currentIndex().isValid() ? currentIndex().column() : 0;
        return model()->index(action == MoveHome ? 0 : model()->rowCount() - 1, column);
    }
    return QTableView::moveCursor(action, modifiers);
}

void AddressListPanel::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // The Type cannot be edited: a double click there goes to the entry.
    if (index.isValid() && index.column() == AddressTableModel::Type) {
        emit GoTo(index.row());
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

}  // namespace kova
