// Holding numbers: Hold Number, the list of held numbers, and the timer
// that writes them.
#include <QAction>
#include <QTimer>

#include "core/codecs.h"
#include "edit/hold_rule.h"
#include "ui/main_form.h"
#include "ui/overlay_list.h"

namespace kova {

// Asks for an address and a number rule, keeps the answer in holds_ and has the timer write the
// held numbers again and again. Changes to the set end in HoldsChanged, which runs the timer while
// there is something to hold and refills an open list. List entries carry the id of their hold,
// and a click releases by that id.
void TMainForm::miHoldNumberClick() {
    // Asks as Edit Number does, and only where Edit Number could write.
    const NumberFormat format = state_.Number;
    EditAtPrompt(
        miHoldNumber_,
        [format](edit::EditSession& session, Address address) {
            return session.ReadNumber(address, format);
        },
        [this, format](edit::EditSession& session, Address address, const std::string& typed) {
            // Closed before the hold is added or the notice opens; EditAtPrompt calls Close once
            // more on its way out.
            session.Close();
            if (const auto rule = edit::ParseHoldRule(typed, format)) {
                // Nothing is said when the first write fails: the list
                // shows what is held.
                holds_->Add(state_.TargetPid, address, *rule, std::string(TrimBlanks(typed)));
                holdPace_.Shown();
                HoldsChanged();
            } else {
                services_.dialogs.ShowNotice(services_.texts.invalidNumber, NoticeButtons::Ok);
            }
        });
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
    // Hidden before HoldsChanged, which would otherwise refill the list while its own click is
    // still being handled.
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
        // Starting a running QTimer would begin its interval anew and put off the next write, so
        // an active one is left alone.
        tmHold_->start();
    }
    if (!lbHeldNumbers_->isHidden()) {
        ShowHolds();
    }
}

void TMainForm::ReleaseHolds() {
    // May run before holds_ is set, when there is nothing to release.
    if (holds_) {
        holds_->ReleaseAll();
        HoldsChanged();
    }
}

}  // namespace kova
