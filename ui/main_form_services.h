// What the window and the command classes it wires work with, all owned by
// the program (or a test) and outliving the window.
#pragma once

#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/code_page.h"
#include "core/process_id.h"
#include "search/number_store.h"
#include "target/process_api.h"
#include "ui/app_title.h"
#include "ui/dialogs.h"
#include "ui/text_table.h"

namespace kova {

struct MainFormServices {
    target::ProcessApi& api;
    Dialogs& dialogs;
    ApplicationTitle& title;
    const TextTable& texts;
    const CodePage& codePage;
    // Bounds of the id scan on this system: the highest id a process can
    // have, and where given, the ids that exist now (ascending).
    ProcessId highestProcessId = kAnyProcess;
    std::function<std::vector<ProcessId>()> liveProcessIds;
    // What paces the title bar's updates.
    const Clock& clock = SteadyClock();
    // Where number results go once they outgrow memory.
    search::StoreSettings stores = {};
};

}  // namespace kova
