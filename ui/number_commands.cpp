#include "ui/number_commands.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include "edit/memory_edit.h"
#include "ui/menu_edit.h"
#include "ui/menu_items.h"

namespace kova {

namespace {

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

NumberCommands::NumberCommands(WindowLink link, QObject* parent)
    : QObject(parent), link_(std::move(link)) {}

void NumberCommands::CreateMenu(QMenu* settings) {
    const TextTable& t = link_.services.texts;
    QMenu* number = AddSubmenu(settings, "miNumber", link_.QtText(t.miNumber));
    auto* types = new QActionGroup(number);
    types->setExclusive(true);
    for (std::size_t k = 0; k < kTypeItems.size(); ++k) {
        const TypeItem& item = kTypeItems[k];
        QAction* action = AddMenuItem(number, item.name, link_.QtText(t.*item.caption),
                                      QKeySequence(item.shortcut));
        action->setCheckable(true);
        action->setChecked(item.type == link_.state.Number.type);
        types->addAction(action);
        connect(action, &QAction::triggered, this, [this, action] { miNumberTypeClick(action); });
        miNumberTypes_[k] = action;
    }
    AddMenuSeparator(number, "miBar6");
    miUnsigned_ = AddMenuItem(number, "miUnsigned", link_.QtText(t.miUnsigned));
    miBigEndian_ = AddMenuItem(number, "miBigEndian", link_.QtText(t.miBigEndian));
    miEveryByte_ = AddMenuItem(number, "miEveryByte", link_.QtText(t.miEveryByte));
    for (QAction* check : {miUnsigned_, miBigEndian_, miEveryByte_}) {
        check->setCheckable(true);
        connect(check, &QAction::triggered, this, [this] { miNumberCheckClick(); });
    }
}

void NumberCommands::miNumberTypeClick(QAction* chosen) {
    for (std::size_t k = 0; k < kTypeItems.size(); ++k) {
        if (miNumberTypes_[k] == chosen) {
            link_.state.Number.type = kTypeItems[k].type;
        }
    }
    chosen->setChecked(true);
}

void NumberCommands::miNumberCheckClick() {
    link_.state.Number.isUnsigned = miUnsigned_->isChecked();
    link_.state.Number.bigEndian = miBigEndian_->isChecked();
    link_.state.EveryByte = miEveryByte_->isChecked();
}

void NumberCommands::NumbersListed(bool listed) {
    for (QAction* item : miNumberTypes_) {
        item->setEnabled(!listed);
    }
    for (QAction* item : {miUnsigned_, miBigEndian_, miEveryByte_}) {
        item->setEnabled(!listed);
    }
}

void NumberCommands::miEditNumberClick(const QAction* item) {
    const NumberFormat format = link_.state.Number;
    EditAtPrompt(
        link_, link_.CaptionOf(item), link_.state.OfferedAddress(),
        [format](edit::EditSession& session, Address address) {
            return session.ReadNumber(address, format);
        },
        [this, format](edit::EditSession& session, Address address, const std::string& value) {
            if (!session.WriteNumber(address, value, format)) {
                link_.services.dialogs.ShowNotice(link_.services.texts.invalidNumber,
                                                  NoticeButtons::Ok);
            }
        });
}

}  // namespace kova
