#include "core/view_switch.h"

namespace kova {

bool SwitchView(ProgramState& state, ViewWidth wanted) {
    if (state.Space.Width() == wanted) {
        return false;
    }
    state.Space = state.Views.Of(wanted);
    state.SearchRange = state.Space.Application();
    if (!state.Space.Names(state.ViewAddress)) {
        state.ViewAddress = state.Space.Lowest();
    }
    return true;
}

}  // namespace kova
