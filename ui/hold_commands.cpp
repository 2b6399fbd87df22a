#include "ui/hold_commands.h"

#include <QAction>

#include "core/codecs.h"
#include "edit/address_list.h"
#include "ui/address_list_commands.h"
#include "ui/menu_edit.h"
#include "ui/number_captions.h"
#include "ui/overlay_list.h"

namespace kova {

HoldCommands::HoldCommands(WindowLink link, OverlayList* list, AddressListCommands& addresses,
                           QObject* parent)
    : QObject(parent), link_(std::move(link)), list_(list), addresses_(addresses) {
    connect(list_, &QListWidget::currentRowChanged, this, [this] { lbHeldNumbersClick(); });
}

void HoldCommands::miHoldNumberClick(const QAction* item) {
    // Asks as Edit Number does, and only where Edit Number could write.
    ProgramState& state = link_.state;
    const NumberFormat format = state.Number;
    EditAtPrompt(
        link_, link_.CaptionOf(item), state.OfferedAddress(),
        [format](edit::EditSession& session, Address address) {
            return session.ReadNumber(address, format);
        },
        [this, format](edit::EditSession& session, Address address, const std::string& typed) {
            session.Close();
            if (!addresses_.HoldAt(address, format, std::string(TrimBlanks(typed)))) {
                link_.services.dialogs.ShowNotice(link_.services.texts.invalidNumber,
                                                  NoticeButtons::Ok);
            }
            HoldsChanged();
        });
}

void HoldCommands::ShowHolds() {
    const TextTable& texts = link_.services.texts;
    const AddressSpace& space = link_.state.Space;
    edit::AddressList& addresses = addresses_.List();
    std::vector<ListItem> items{{ItemKind::Cancel, link_.QtText(texts.listCancel), {}, {}}};
    for (const edit::HoldSet::Hold& hold : addresses.Holds()) {
        // A number in the view's digits, as the holds have always been
        // listed; an entry that names its place otherwise, as it does.
        std::string where = hold.address ? space.Hex(*hold.address) : "????";
        if (const edit::AddressEntry* entry = addresses.Find(hold.id);
            entry != nullptr && !entry->expression.plain) {
            where = link_.services.codePage.FromUtf8(entry->address) + " = " + where;
        }
        items.push_back({ItemKind::Entry,
                         link_.QtText(where + "  " + hold.typed + "  " +
                                      TypeCaption(texts, hold.rule.format.type)),
                         QVariant::fromValue(static_cast<qulonglong>(hold.id)),
                         {}});
    }
    list_->Fill(items);
}

void HoldCommands::miHeldNumbersClick() {
    ShowHolds();
    link_.showOverlay(list_);
}

void HoldCommands::lbHeldNumbersClick() {
    if (list_->CurrentKind() == ItemKind::Entry) {
        addresses_.List().Release(list_->CurrentValue().toULongLong());
        addresses_.Changed();
    }
    link_.refreshView();
    list_->hide();
    HoldsChanged();
}

bool HoldCommands::Holding() const {
    return !addresses_.List().Holds().empty();
}

void HoldCommands::HoldsChanged() {
    if (!list_->isHidden()) {
        ShowHolds();
    }
}

}  // namespace kova
