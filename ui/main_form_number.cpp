// The number settings, the names of the number types and the edit of one
// number of the target.
#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include "edit/memory_edit.h"
#include "ui/main_form.h"
#include "ui/menu_edit.h"

namespace kova {

namespace {

// Builds the number menu from one table and edits a single number of the target in the format
// chosen there. Row k of kTypeItems belongs to miNumberTypes_[k]: CreateNumberMenu fills both in
// step and miNumberTypeClick turns the chosen action back into its type. The choices end up in
// state_.Number and state_.EveryByte, which the edits, holds and number searches read when they
// start.
struct TypeItem {
    NumberType type;
    const char* name;
    std::string TextTable::*caption;
    const char* shortcut;
};

// The type items in menu order.
constexpr std::array<TypeItem, 6> kTypeItems = {{
    {NumberType::Byte1, "miByte1", &TextTable::miByte1, "Ctrl+1"},
    {NumberType::Byte2, "miBytes2", &TextTable::miBytes2, "Ctrl+2"},
    {NumberType::Byte4, "miBytes4", &TextTable::miBytes4, "Ctrl+4"},
    {NumberType::Byte8, "miBytes8", &TextTable::miBytes8, "Ctrl+8"},
    {NumberType::Float, "miFloat", &TextTable::miFloat, "Ctrl+Shift+F"},
    {NumberType::Double, "miDouble", &TextTable::miDouble, "Ctrl+Shift+D"},
}};

}  // namespace

void TMainForm::CreateNumberMenu(QMenu* settings) {
    const TextTable& t = services_.texts;
    miNumber_ = AddMenu(settings, "miNumber", t.miNumber);
    auto* types = new QActionGroup(miNumber_);
    types->setExclusive(true);
    for (std::size_t k = 0; k < kTypeItems.size(); ++k) {
        const TypeItem& item = kTypeItems[k];
        QAction* action =
            AddItem(miNumber_, item.name, t.*item.caption, QKeySequence(item.shortcut));
        action->setCheckable(true);
        action->setChecked(item.type == state_.Number.type);
        types->addAction(action);
        // QAction emits triggered when the user picks the item, not on setChecked, so the initial
        // check mark above does not run the handler.
        connect(action, &QAction::triggered, this, [this, action] { miNumberTypeClick(action); });
        miNumberTypes_[k] = action;
    }
    AddSeparator(miNumber_, "miBar6");
    miUnsigned_ =
        AddItem(miNumber_, "miUnsigned", t.miUnsigned, {}, &TMainForm::miNumberCheckClick);
    miBigEndian_ =
        AddItem(miNumber_, "miBigEndian", t.miBigEndian, {}, &TMainForm::miNumberCheckClick);
    miEveryByte_ =
        AddItem(miNumber_, "miEveryByte", t.miEveryByte, {}, &TMainForm::miNumberCheckClick);
    for (QAction* check : {miUnsigned_, miBigEndian_, miEveryByte_}) {
        check->setCheckable(true);
    }
}

void TMainForm::miNumberTypeClick(QAction* chosen) {
    for (std::size_t k = 0; k < kTypeItems.size(); ++k) {
        if (miNumberTypes_[k] == chosen) {
            state_.Number.type = kTypeItems[k].type;
        }
    }
    // The group is exclusive, so this also clears the mark of the type chosen before.
    chosen->setChecked(true);
}

void TMainForm::miNumberCheckClick() {
    // One handler serves the three items, so it reads them all again; the clicked one has already
    // toggled.
    state_.Number.isUnsigned = miUnsigned_->isChecked();
    state_.Number.bigEndian = miBigEndian_->isChecked();
    state_.EveryByte = miEveryByte_->isChecked();
}

void TMainForm::EnableNumberSettings(bool numbersListed) {
    for (QAction* item : miNumberTypes_) {
        item->setEnabled(!numbersListed);
    }
    for (QAction* item : {miUnsigned_, miBigEndian_, miEveryByte_}) {
        item->setEnabled(!numbersListed);
    }
}

void TMainForm::miEditNumberClick() {
    const NumberFormat format = state_.Number;
    WindowLink link = Link();
    EditAtPrompt(
        link, CaptionOf(miEditNumber_), state_.OfferedAddress(),
        [format](edit::EditSession& session, Address address) {
            return session.ReadNumber(address, format);
        },
        [this, format](edit::EditSession& session, Address address, const std::string& value) {
            if (!session.WriteNumber(address, value, format)) {
                services_.dialogs.ShowNotice(services_.texts.invalidNumber, NoticeButtons::Ok);
            }
        });
}

}  // namespace kova
