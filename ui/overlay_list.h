// A list box for the overlays: nothing is current until the user picks an
// item, so that the first click or arrow key always changes the selection
// and acts. QListWidget would make the first item current on focus, which
// would run the list's handler for "Cancel" by itself.
#pragma once

#include <QListWidget>
#include <QVariant>

#include <optional>
#include <vector>

namespace kova {

// What an item of an overlay stands for: "Cancel", "Other" (the region
// list's own address), or an entry, which carries its values: an address, a
// process id or a region's first address, and with it a region's last
// address or a process's name in code-page bytes.
enum class ItemKind { Cancel, Other, Entry };

struct ListItem {
    ItemKind kind = ItemKind::Entry;
    QString text;
    QVariant value;
    QVariant detail;
};

class OverlayList : public QListWidget {
    Q_OBJECT
  public:
    using QListWidget::QListWidget;

    // Drops the current item without telling anyone.
    void ResetSelection();

    // Replaces the items. Runs no handler: the list is filled before it is
    // shown.
    void Fill(const std::vector<ListItem>& items);
    // Brings a shown list to items that only change and follow the rows it
    // has: each row's text and values changed where they differ, the rest
    // added, so what the user scrolled to or points at stays. Runs no
    // handler. Where items are fewer than the rows, fills it anew.
    void Update(const std::vector<ListItem>& items);

    // The kind of the current item; none when nothing is current.
    std::optional<ItemKind> CurrentKind() const;
    // The values of the current item.
    QVariant CurrentValue() const;
    QVariant CurrentDetail() const;

  protected:
    void focusInEvent(QFocusEvent* event) override;
    // With nothing current, QListView sends every key to the first item;
    // End still goes to the last.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
};

}  // namespace kova
