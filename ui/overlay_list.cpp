#include "ui/overlay_list.h"

#include <QItemSelectionModel>
#include <QSignalBlocker>

namespace kova {

void OverlayList::ResetSelection() {
    // Only the list's own signals are blocked. The selection model is a separate object and still
    // tells the view, which drops the highlight.
    const QSignalBlocker quiet(this);
    selectionModel()->clear();
}

namespace {

constexpr int kKindRole = Qt::UserRole;
constexpr int kValueRole = Qt::UserRole + 1;
constexpr int kDetailRole = Qt::UserRole + 2;

}  // namespace

void OverlayList::Fill(const std::vector<ListItem>& items) {
    const QSignalBlocker quiet(this);
    clear();
    for (const ListItem& item : items) {
        // Passing the list as parent appends the row and gives the list ownership of it.
        auto* row = new QListWidgetItem(item.text, this);
        row->setData(kKindRole, static_cast<int>(item.kind));
        row->setData(kValueRole, item.value);
        row->setData(kDetailRole, item.detail);
    }
}

void OverlayList::Update(const std::vector<ListItem>& items) {
    if (items.size() < static_cast<std::size_t>(count())) {
        Fill(items);
        return;
    }
    const QSignalBlocker quiet(this);
    for (std::size_t k = 0; k < items.size(); ++k) {
        const ListItem& item = items[k];
        QListWidgetItem* row = this->item(static_cast<int>(k));
        if (row == nullptr) {
            row = new QListWidgetItem(item.text, this);
        } else if (row->text() != item.text) {
            row->setText(item.text);
        }
        row->setData(kKindRole, static_cast<int>(item.kind));
        row->setData(kValueRole, item.value);
        row->setData(kDetailRole, item.detail);
    }
}

std::optional<ItemKind> OverlayList::CurrentKind() const {
    const QListWidgetItem* item = currentItem();
    if (item == nullptr) {
        return std::nullopt;
    }
    return static_cast<ItemKind>(item->data(kKindRole).toInt());
}

QVariant OverlayList::CurrentValue() const {
    const QListWidgetItem* item = currentItem();
    return item != nullptr ? item->data(kValueRole) : QVariant();
}

QVariant OverlayList::CurrentDetail() const {
    const QListWidgetItem* item = currentItem();
    return item != nullptr ? item->data(kDetailRole) : QVariant();
}

void OverlayList::focusInEvent(QFocusEvent* event) {
    if (currentIndex().isValid()) {
        QListWidget::focusInEvent(event);
        return;
    }
    // The base class may make the first row current here, so its signals stay blocked until the
    // clear below has undone that.
    const QSignalBlocker quiet(this);
    QListWidget::focusInEvent(event);
    selectionModel()->clear();
}

QModelIndex OverlayList::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    // With 5 rows this gives row 4; an empty list falls through to the base class.
    if (action == MoveEnd && !currentIndex().isValid() && count() > 0) {
        return model()->index(count() - 1, 0);
    }
    return QListWidget::moveCursor(action, modifiers);
}

}  // namespace kova
