#include "ui/hold_commands.h"

#include <QAction>

#include "core/codecs.h"
#include "edit/hold_rule.h"
#include "ui/menu_edit.h"
#include "ui/number_captions.h"
#include "ui/overlay_list.h"

namespace kova {

HoldCommands::HoldCommands(WindowLink link, OverlayList* list, QObject* parent)
    : QObject(parent), link_(std::move(link)), list_(list) {
    // A round that released holds tells the window's thread, which shows
    // what is left.
    holds_.emplace(link_.services.api, link_.state.Views.wide, [this] {
        QMetaObject::invokeMethod(this, &HoldCommands::HoldsChanged, Qt::QueuedConnection);
    });
    connect(list_, &QListWidget::currentRowChanged, this, [this] { lbHeldNumbersClick(); });
}

HoldCommands::~HoldCommands() = default;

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
            if (const auto rule = edit::ParseHoldRule(typed, format)) {
                // Nothing is said when the first write fails: the list
                // shows what is held.
                holds_->Add(link_.state.TargetPid, address, *rule, std::string(TrimBlanks(typed)));
                HoldsChanged();
            } else {
                link_.services.dialogs.ShowNotice(link_.services.texts.invalidNumber,
                                                  NoticeButtons::Ok);
            }
        });
}

void HoldCommands::ShowHolds() {
    const TextTable& texts = link_.services.texts;
    std::vector<ListItem> items{{ItemKind::Cancel, link_.QtText(texts.listCancel), {}, {}}};
    for (const edit::HoldSet::Hold& hold : holds_->Holds()) {
        items.push_back(
            {ItemKind::Entry,
             link_.QtText((hold.address ? link_.state.Space.Hex(*hold.address) : "????") + "  " +
                          hold.typed + "  " + TypeCaption(texts, hold.rule.format.type)),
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
        holds_->Release(list_->CurrentValue().toULongLong());
    }
    link_.refreshView();
    list_->hide();
    HoldsChanged();
}

bool HoldCommands::Holding() const {
    return !holds_->Empty();
}

void HoldCommands::HoldsChanged() {
    if (!list_->isHidden()) {
        ShowHolds();
    }
}

void HoldCommands::ProcessChosen(ProcessId processId) {
    if (processId != holds_->Target()) {
        ReleaseAll();
    }
}

void HoldCommands::ViewChanged() {
    HoldsChanged();
}

void HoldCommands::ReleaseAll() {
    holds_->ReleaseAll();
    HoldsChanged();
}

}  // namespace kova
