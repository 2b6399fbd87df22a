#include "ui/address_table_model.h"

#include "ui/number_captions.h"
#include "ui/qt_text.h"

namespace kova {

AddressTableModel::AddressTableModel(edit::AddressList& list, const MainFormServices& services,
                                     CellEdit edit, QObject* parent)
    : QAbstractTableModel(parent), list_(list), services_(services), edit_(std::move(edit)) {}

void AddressTableModel::Refresh() {
    states_ = list_.Read();
    if (!states_.empty()) {
        // More than one cell, so an editor open in one keeps what is typed.
        emit dataChanged(index(0, Address), index(rowCount() - 1, Hold));
    }
}

void AddressTableModel::Reset() {
    beginResetModel();
    states_ = list_.Read();
    endResetModel();
}

edit::AddressList::Id AddressTableModel::IdAt(int row) const {
    const auto& entries = list_.Entries();
    return row >= 0 && static_cast<std::size_t>(row) < entries.size()
               ? entries[static_cast<std::size_t>(row)].id
               : 0;
}

int AddressTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(list_.Entries().size());
}

int AddressTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QString AddressTableModel::Text(int row, Column column) const {
    const auto& entries = list_.Entries();
    if (row < 0 || static_cast<std::size_t>(row) >= entries.size()) {
        return {};
    }
    const edit::AddressEntry& entry = entries[static_cast<std::size_t>(row)];
    const edit::EntryState state = static_cast<std::size_t>(row) < states_.size()
                                       ? states_[static_cast<std::size_t>(row)]
                                       : edit::EntryState{};
    switch (column) {
        case Description:
            return QString::fromStdString(entry.description);
        case Address: {
            QString text = QString::fromStdString(entry.address);
            if (!entry.expression.plain) {
                text += " = ";
                text += state.address ? QString::fromStdString(list_.View().Hex(*state.address))
                                      : QStringLiteral("????");
            }
            return text;
        }
        case Type:
            return ToQt(services_.codePage, FormatCaption(services_.texts, entry.format));
        case Value:
            return state.value ? QString::fromStdString(FormatNumber(entry.format, *state.value))
                               : QStringLiteral("??");
        case Hold:
            return state.held ? QString::fromStdString(*state.held) : QString();
        case kColumns:
            break;
    }
    return {};
}

QString AddressTableModel::EditText(int row, Column column) const {
    const edit::AddressEntry& entry = list_.Entries()[static_cast<std::size_t>(row)];
    switch (column) {
        case Address:
            return QString::fromStdString(entry.address);
        case Value: {
            const QString shown = Text(row, Value);
            return shown == "??" ? QString() : shown;
        }
        case Hold:
            return QString::fromStdString(entry.rule);
        default:
            return Text(row, column);
    }
}

QVariant AddressTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const auto column = static_cast<Column>(index.column());
    if (role == Qt::DisplayRole) {
        return Text(index.row(), column);
    }
    if (role == Qt::EditRole) {
        return EditText(index.row(), column);
    }
    return {};
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    const TextTable& t = services_.texts;
    const std::string* captions[kColumns] = {&t.columnDescription, &t.columnAddress, &t.columnType,
                                             &t.columnValue, &t.columnHold};
    return section >= 0 && section < kColumns ? ToQt(services_.codePage, *captions[section])
                                              : QVariant();
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() != Type) {
        flags |= Qt::ItemIsEditable;
    }
    return flags;
}

bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || !edit_) {
        return false;
    }
    const edit::AddressList::Id id = IdAt(index.row());
    if (!edit_(id, static_cast<Column>(index.column()), value.toString())) {
        return false;
    }
    states_ = list_.Read();
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), kColumns - 1));
    return true;
}

}  // namespace kova
