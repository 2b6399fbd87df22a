// Hold Number and Held Numbers: every hold is an entry of the address list
// (address_list_commands.h), held by its rule on the holds' own thread;
// the list of held numbers shows those holds and releases the one chosen.
#pragma once

#include <QObject>

#include "ui/window_link.h"

class QAction;

namespace kova {

class AddressListCommands;
class OverlayList;

class HoldCommands : public QObject {
    Q_OBJECT
  public:
    HoldCommands(WindowLink link, OverlayList* list, AddressListCommands& addresses,
                 QObject* parent = nullptr);

    void miHoldNumberClick(const QAction* item);
    void miHeldNumbersClick();

    // Whether anything is held, and so written every round.
    bool Holding() const;
    // After holds came or went: a shown list shows those left, with their
    // addresses in the view's digits.
    void HoldsChanged();

  private:
    void lbHeldNumbersClick();
    // Fills the list of held numbers from the holds.
    void ShowHolds();

    WindowLink link_;
    OverlayList* list_;
    AddressListCommands& addresses_;
};

}  // namespace kova
