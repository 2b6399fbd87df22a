#include "ui/menu_edit.h"

namespace kova {

void EditAtPrompt(WindowLink& link, const std::string& caption, Address offered,
                  const OfferAt& offer, const ActAt& act) {
    ProgramState& state = link.state;
    edit::EditSession session(link.services.api, state.TargetPid, state.Space);
    if (!session) {
        return;
    }
    std::string answer = state.Space.Hex(offered);
    if (link.services.dialogs.QueryText(caption, link.services.texts.inputAddress, answer)) {
        const Address address = state.Space.Parse(answer, state.MinAppAddress());
        std::string text = offer(session, address);
        if (link.services.dialogs.QueryText(caption, state.Space.Hex(address), text)) {
            act(session, address, text);
        }
    }
    session.Close();
    link.refreshView();
}

}  // namespace kova
