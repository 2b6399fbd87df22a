// Holding numbers: Hold Number, the list of held numbers, and the timer
// that writes them.
#include <QAction>
#include <QTimer>

#include "core/codecs.h"
#include "edit/hold_rule.h"
#include "edit/memory_edit.h"
#include "ui/main_form.h"
#include "ui/overlay_list.h"

namespace kova {

void TMainForm::miHoldNumberClick() {
    // Asks as Edit Number does, and only where Edit Number could write.
    edit::EditSession session(services_.api, state_.TargetPid, state_.Space);
    if (!session) {
        return;
    }
    const std::string caption = CaptionOf(miHoldNumber_);
    std::string answer = state_.Space.Hex(state_.ViewAddress);
    if (services_.dialogs.QueryText(caption, services_.texts.inputAddress, answer)) {
        const Address address = state_.Space.Parse(answer, state_.MinAppAddress());
        std::string typed = session.ReadNumber(address, state_.Number);
        if (services_.dialogs.QueryText(caption, state_.Space.Hex(address), typed)) {
            session.Close();
            if (const auto rule = edit::ParseHoldRule(typed, state_.Number)) {
                // Nothing is said when the first write fails: the list
                // shows what is held.
                holds_->Add(state_.TargetPid, address, *rule, std::string(TrimBlanks(typed)));
                holdPace_.Shown();
                HoldsChanged();
            } else {
                services_.dialogs.ShowNotice(services_.texts.invalidNumber, NoticeButtons::Ok);
            }
        }
    }
    session.Close();
    RefreshView();
}

void TMainForm::ShowHolds() {
    std::vector<ListItem> items{CancelItem()};
    for (const edit::HoldSet::Hold& hold : holds_->Holds()) {
        items.push_back({ItemKind::Entry,
                         QtText(state_.Space.Hex(hold.address) + "  " + hold.typed + "  " +
                                TypeCaption(hold.rule.format.type)),
                         QVariant::fromValue(static_cast<qulonglong>(hold.id)),
                         {}});
    }
    lbHeldNumbers_->Fill(items);
}

void TMainForm::miHeldNumbersClick() {
    ShowHolds();
    ShowOverlay(lbHeldNumbers_);
}

void TMainForm::lbHeldNumbersClick() {
    if (lbHeldNumbers_->CurrentKind() == ItemKind::Entry) {
        holds_->Release(lbHeldNumbers_->CurrentValue().toULongLong());
    }
    RefreshView();
    lbHeldNumbers_->hide();
    HoldsChanged();
}

void TMainForm::tmHoldTimer() {
    holdPace_.Shown();
    if (holds_->Apply() > 0) {
        HoldsChanged();
    }
}

void TMainForm::HoldsChanged() {
    if (holds_->Empty()) {
        tmHold_->stop();
    } else if (!tmHold_->isActive()) {
        tmHold_->start();
    }
    if (!lbHeldNumbers_->isHidden()) {
        ShowHolds();
    }
}

void TMainForm::ReleaseHolds() {
    if (holds_) {
        holds_->ReleaseAll();
        HoldsChanged();
    }
}

}  // namespace kova
