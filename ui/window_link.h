// What the window lends each command class it wires: the services, the one
// program state, and the few acts of its own they end with.
#pragma once

#include <functional>
#include <string>

#include "core/program_state.h"
#include "ui/main_form_services.h"

class QAction;

namespace kova {

class OverlayList;

struct WindowLink {
    MainFormServices& services;
    ProgramState& state;
    // The redraw of the dump.
    std::function<void()> refreshView;
    // Shows a list over the client area, at its top, nothing chosen.
    std::function<void(OverlayList*)> showOverlay;
    // Shows the application title in the title bar at once, whatever its
    // pace allows, as a notice captioned with it needs.
    std::function<void()> showTitleNow;

    // A result or an entry chosen: the view goes to its row, and the
    // prompts for an address offer the address itself while it stays there.
    void ChooseAddress(Address address);

    // A menu item's caption in the build's code page, which its prompts
    // take as theirs.
    std::string CaptionOf(const QAction* item) const;
    // A text of the build's code page as Qt shows it.
    QString QtText(const std::string& text) const;
};

}  // namespace kova
