// The two views of a target on this system, and what switching between them
// does to the state that depends on the view.
#pragma once

#include "core/address_space.h"
#include "core/program_state.h"

namespace kova {

// The view a chosen process gets: the 64-bit view when it maps anything at
// or above 4 GiB (only a 64-bit process can), the 32-bit view when all it
// maps lies below (a 32-bit program, a 32-bit Windows program under Wine).
constexpr ViewWidth ViewWidthForProcess(bool mapsAbove4GiB) {
    return mapsAbove4GiB ? ViewWidth::Bits64 : ViewWidth::Bits32;
}

// Switches state to the view of the given width from state.Views: the search
// range becomes the new view's application addresses, as Initialize sets
// it; the view's address stays where the new view can name it
// and goes to its lowest application address otherwise. Switching to the
// view that is on changes nothing. Gives whether the view changed.
bool SwitchView(ProgramState& state, ViewWidth wanted);

}  // namespace kova
