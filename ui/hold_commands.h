// Hold Number and Held Numbers: the holds of the target, written by their
// own thread (edit/hold_runner.h), and the list that shows and releases
// them.
#pragma once

#include <QObject>

#include <optional>

#include "edit/hold_runner.h"
#include "ui/window_link.h"

class QAction;

namespace kova {

class OverlayList;

class HoldCommands : public QObject {
    Q_OBJECT
  public:
    // The holds' handle opens in the 64-bit view's space, so holds work in
    // either view.
    HoldCommands(WindowLink link, OverlayList* list, QObject* parent = nullptr);
    ~HoldCommands() override;

    void miHoldNumberClick(const QAction* item);
    void miHeldNumbersClick();

    // Whether anything is held, and so written every round.
    bool Holding() const;
    // Holds belong to the process they were made in: another one releases
    // them, the same one again keeps them.
    void ProcessChosen(ProcessId processId);
    // A shown list writes the holds' addresses in the view's digits.
    void ViewChanged();
    // Quit: nothing is written after it.
    void ReleaseAll();

  private:
    void lbHeldNumbersClick();
    // Fills the list of held numbers from the holds.
    void ShowHolds();
    // After holds came or went: a shown list shows those left.
    void HoldsChanged();

    WindowLink link_;
    OverlayList* list_;
    std::optional<edit::HoldRunner> holds_;
};

}  // namespace kova
