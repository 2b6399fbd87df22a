#include "ui/address_list_commands.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QTimer>

#include "edit/address_table.h"
#include "edit/range_transfer.h"
#include "ui/address_list_panel.h"
#include "ui/address_table_model.h"

namespace kova {

AddressListCommands::AddressListCommands(WindowLink link, AddressListPanel* panel,
                                         std::function<void()> focusDump,
                                         std::function<void()> holdsReleased, QObject* parent)
    : QObject(parent), link_(std::move(link)), panel_(panel), focusDump_(std::move(focusDump)) {
    // The holds' rounds run on their own thread; what they released is
    // shown on this one.
    list_.emplace(link_.services.api, link_.state.Views,
                  [this, holdsReleased = std::move(holdsReleased)] {
                      QMetaObject::invokeMethod(
                          this,
                          [this, holdsReleased] {
                              RefreshShown();
                              if (holdsReleased) {
                                  holdsReleased();
                              }
                          },
                          Qt::QueuedConnection);
                  });
    list_->SetView(link_.state.Space);
    model_ = new AddressTableModel(
        *list_, link_.services,
        [this](edit::AddressList::Id id, AddressTableModel::Column column, const QString& text) {
            return EditCell(id, column, text);
        },
        this);
    panel_->setModel(model_);
    // The description takes what the others leave; they start wide enough
    // for what they usually show, in the window's font.
    QHeaderView* header = panel_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(AddressTableModel::Description, QHeaderView::Stretch);
    const int digit = panel_->fontMetrics().horizontalAdvance('0');
    const struct {
        AddressTableModel::Column column;
        int characters;
    } widths[] = {{AddressTableModel::Address, 40},
                  {AddressTableModel::Type, 10},
                  {AddressTableModel::Value, 12},
                  {AddressTableModel::Hold, 8}};
    for (const auto& [column, characters] : widths) {
        header->resizeSection(column, characters * digit + 12);
    }
    panel_->hide();
    connect(panel_, &AddressListPanel::GoTo, this, &AddressListCommands::GoTo);
    connect(panel_, &AddressListPanel::ToggleHold, this, &AddressListCommands::ToggleHold);
    connect(panel_, &AddressListPanel::Remove, this, &AddressListCommands::Remove);
    connect(panel_, &AddressListPanel::Copy, this, &AddressListCommands::Copy);
    connect(panel_, &AddressListPanel::Leave, this, [this] { focusDump_(); });

    refresh_ = new QTimer(this);
    refresh_->setObjectName("tmAddressList");
    refresh_->setInterval(kRefreshMs);
    connect(refresh_, &QTimer::timeout, this, [this] { RefreshShown(); });
}

AddressListCommands::~AddressListCommands() = default;

void AddressListCommands::SetCheckItem(QAction* item) {
    checkItem_ = item;
    checkItem_->setCheckable(true);
    checkItem_->setChecked(Shown());
}

bool AddressListCommands::Shown() const {
    return !panel_->isHidden();
}

void AddressListCommands::Show(bool focus) {
    if (!Shown()) {
        panel_->show();
        RefreshShown();
        refresh_->start();
    }
    if (focus) {
        panel_->setFocus();
        if (!panel_->currentIndex().isValid() && model_->rowCount() > 0) {
            panel_->setCurrentIndex(model_->index(0, 0));
        }
    }
    if (checkItem_ != nullptr) {
        checkItem_->setChecked(true);
    }
}

bool AddressListCommands::HasKeyboard() const {
    return panel_->hasFocus() || panel_->isAncestorOf(QApplication::focusWidget());
}

void AddressListCommands::Hide() {
    const bool hadFocus = HasKeyboard();
    panel_->hide();
    refresh_->stop();
    if (checkItem_ != nullptr) {
        checkItem_->setChecked(false);
    }
    if (hadFocus) {
        focusDump_();
    }
}

void AddressListCommands::miAddressListClick() {
    // Shown and hidden by one key: hidden, it comes with the keyboard;
    // shown elsewhere, it takes the keyboard; with the keyboard, it goes.
    if (!Shown() || !HasKeyboard()) {
        Show(true);
    } else {
        Hide();
    }
}

void AddressListCommands::Changed() {
    model_->Reset();
    // The first entry shows the list.
    if (!List().Entries().empty() && !Shown()) {
        Show(false);
    }
}

void AddressListCommands::miAddAddressClick(const QAction* item) {
    const MainFormServices& services = link_.services;
    ProgramState& state = link_.state;
    const std::string caption = link_.CaptionOf(item);
    std::string address = state.Space.Hex(state.OfferedAddress());
    if (!services.dialogs.QueryText(caption, services.texts.inputAddress, address)) {
        return;
    }
    // Module names are the system's UTF-8; the prompt gives code-page bytes.
    const std::string typed = services.codePage.ToUtf8(address);
    if (!ParseAddressExpression(typed)) {
        services.dialogs.ShowNotice(services.texts.invalidAddress, NoticeButtons::Ok);
        return;
    }
    std::string description;
    if (!services.dialogs.QueryText(caption, services.texts.inputDescription, description)) {
        return;
    }
    List().Add(typed, services.codePage.ToUtf8(description), state.Number);
    Changed();
}

bool AddressListCommands::HoldAt(Address address, const NumberFormat& format,
                                 const std::string& rule) {
    if (!List().HoldAt(address, format, rule)) {
        return false;
    }
    Changed();
    return true;
}

void AddressListCommands::NoticeLater(const std::string& message) {
    // Not while the cell's editor is closing: a dialog then would take its
    // focus and have it commit again.
    QMetaObject::invokeMethod(
        this, [this, message] { link_.services.dialogs.ShowNotice(message, NoticeButtons::Ok); },
        Qt::QueuedConnection);
}

bool AddressListCommands::EditCell(edit::AddressList::Id id, int column, const QString& text) {
    const TextTable& texts = link_.services.texts;
    const std::string utf8 = text.toStdString();
    using Outcome = edit::AddressList::Outcome;
    switch (column) {
        case AddressTableModel::Description:
            List().SetDescription(id, utf8);
            return true;
        case AddressTableModel::Address:
            if (!List().SetAddress(id, utf8)) {
                NoticeLater(texts.invalidAddress);
                return false;
            }
            return true;
        case AddressTableModel::Value: {
            const Outcome outcome = List().WriteValue(id, utf8);
            if (outcome == Outcome::Invalid) {
                NoticeLater(texts.invalidNumber);
            }
            link_.refreshView();
            return outcome == Outcome::Done;
        }
        case AddressTableModel::Hold:
            if (List().Hold(id, utf8) == Outcome::Invalid) {
                NoticeLater(texts.invalidNumber);
                return false;
            }
            link_.refreshView();
            return true;
        default:
            return false;
    }
}

std::optional<Address> AddressListCommands::CurrentRowAddress() {
    const QModelIndex current = panel_->currentIndex();
    if (!Shown() || !HasKeyboard() || !current.isValid()) {
        return std::nullopt;
    }
    return List().Read(model_->IdAt(current.row())).address;
}

void AddressListCommands::GoTo(int row) {
    // As a result chosen from its list.
    if (const std::optional<Address> address = List().Read(model_->IdAt(row)).address) {
        link_.ChooseAddress(*address);
    }
}

void AddressListCommands::ToggleHold(const std::vector<int>& rows) {
    for (const int row : rows) {
        const edit::AddressList::Id id = model_->IdAt(row);
        if (List().IsHeld(id)) {
            List().Release(id);
        } else {
            List().HoldAtValueNow(id);
        }
    }
    RefreshShown();
}

void AddressListCommands::Remove(const std::vector<int>& rows) {
    std::vector<edit::AddressList::Id> ids;
    for (const int row : rows) {
        ids.push_back(model_->IdAt(row));
    }
    List().Remove(ids);
    model_->Reset();
}

void AddressListCommands::Copy(const std::vector<int>& rows) {
    QStringList lines;
    for (const int row : rows) {
        QStringList cells;
        for (int column = 0; column < AddressTableModel::kColumns; ++column) {
            cells << model_->Text(row, static_cast<AddressTableModel::Column>(column));
        }
        lines << cells.join('\t');
    }
    if (!lines.isEmpty()) {
        QApplication::clipboard()->setText(lines.join('\n') + '\n');
    }
}

void AddressListCommands::miOpenAddressListClick(const QAction* item) {
    const MainFormServices& services = link_.services;
    const auto file = services.dialogs.OpenFile(
        {link_.CaptionOf(item), services.texts.addressListFilter, lastTable_});
    if (!file) {
        return;
    }
    lastTable_ = *file;
    const edit::TableRead read = edit::ReadAddressTable(*file);
    if (!read.valid) {
        services.dialogs.ShowNotice(services.texts.invalidAddressList, NoticeButtons::Ok);
        return;
    }
    List().Replace(read.entries);
    Changed();
    if (read.skipped > 0) {
        services.dialogs.ShowNotice(
            Filled(services.texts.entriesSkipped, std::to_string(read.skipped)), NoticeButtons::Ok);
    }
}

void AddressListCommands::miSaveAddressListClick(const QAction* item) {
    const MainFormServices& services = link_.services;
    auto file = services.dialogs.SaveFile(
        {link_.CaptionOf(item), services.texts.addressListFilter, lastTable_});
    if (!file) {
        return;
    }
    // A name without an extension gets KOVA's, as the format it is saved in.
    if (!file->has_extension()) {
        *file += ".kovalist";
    }
    if (edit::FileExists(*file) &&
        services.dialogs.ShowNotice(services.texts.overwrite, NoticeButtons::YesNo) !=
            NoticeAnswer::Yes) {
        return;
    }
    lastTable_ = *file;
    switch (edit::WriteAddressTable(*file, List().Table(), edit::TableFormatOf(*file))) {
        case edit::TableWriteOutcome::Done:
            break;
        case edit::TableWriteOutcome::NotEnoughSpace:
            services.dialogs.ShowNotice(services.texts.notEnoughSpace, NoticeButtons::Ok);
            break;
        case edit::TableWriteOutcome::Failed:
            services.dialogs.ShowNotice(services.texts.notSaved, NoticeButtons::Ok);
            break;
    }
}

void AddressListCommands::ProcessChanged(ProcessId processId) {
    list_->NewTarget(processId);
    RefreshShown();
}

void AddressListCommands::ViewChanged() {
    list_->SetView(link_.state.Space);
    RefreshShown();
}

void AddressListCommands::RefreshShown() {
    // A hidden list reads nothing of the target; it is read as it shows.
    if (Shown()) {
        List();
        model_->Refresh();
    }
}

edit::AddressList& AddressListCommands::List() {
    // The state says which process and view are on; the list follows.
    list_->SetTarget(link_.state.TargetPid);
    list_->SetView(link_.state.Space);
    return *list_;
}

void AddressListCommands::ReleaseAll() {
    List().ReleaseAll();
    RefreshShown();
}

}  // namespace kova
