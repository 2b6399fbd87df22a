// The address list as a table of five columns (Description, Address, Type,
// Value, Hold), drawn from the list's entries and from what the last read
// found of them. Editing a cell goes to the one who wired the model, which
// says whether it took the text.
#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <vector>

#include "edit/address_list.h"
#include "ui/main_form_services.h"

namespace kova {

class AddressTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { Description, Address, Type, Value, Hold, kColumns };

    // What an edit of a cell does with the text typed; false when it was
    // refused (and said why), so the cell stays as it was.
    using CellEdit = std::function<bool(edit::AddressList::Id, Column, const QString&)>;

    AddressTableModel(edit::AddressList& list, const MainFormServices& services, CellEdit edit,
                      QObject* parent = nullptr);

    // Reads every entry anew and shows what changed; the rows themselves
    // stay, so an edit under way goes on.
    void Refresh();
    // The entries came or went.
    void Reset();

    edit::AddressList::Id IdAt(int row) const;
    // A cell's text as shown.
    QString Text(int row, Column column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  private:
    // What an editor opens with: the text as written, the value alone, the
    // rule the entry keeps.
    QString EditText(int row, Column column) const;

    edit::AddressList& list_;
    const MainFormServices& services_;
    CellEdit edit_;
    std::vector<edit::EntryState> states_;
};

}  // namespace kova
