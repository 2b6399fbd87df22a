#include "ui/window_link.h"

#include <QAction>

#include "ui/qt_text.h"

namespace kova {

void WindowLink::ChooseAddress(Address address) {
    state.ViewAddress = address;
    refreshView();
    // The redraw put the view at the row; the choice is known by it.
    state.Chosen = ProgramState::ChosenResult{address, state.ViewAddress, state.TargetPid};
}

std::string WindowLink::CaptionOf(const QAction* item) const {
    return kova::CaptionOf(services.codePage, *item);
}

QString WindowLink::QtText(const std::string& text) const {
    return ToQt(services.codePage, text);
}

}  // namespace kova
