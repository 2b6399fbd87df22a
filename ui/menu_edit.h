// The dialogue of the edits a menu item starts (Edit Hex, Edit String, Edit
// Number, Hold Number): both prompts captioned with the item's caption,
// "Input Address" offering `offered` (in the view's digits), then the
// address as the prompt, offering what `offer` reads there; on OK, `act`
// takes the answer. Nothing is asked when the target does not open for
// writing; the view is redrawn after either prompt ends.
#pragma once

#include <functional>
#include <string>

#include "edit/memory_edit.h"
#include "ui/window_link.h"

namespace kova {

using OfferAt = std::function<std::string(edit::EditSession&, Address)>;
using ActAt = std::function<void(edit::EditSession&, Address, const std::string&)>;

void EditAtPrompt(WindowLink& link, const std::string& caption, Address offered,
                  const OfferAt& offer, const ActAt& act);

}  // namespace kova
