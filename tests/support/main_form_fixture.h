// A TMainForm on a simulated system with scripted dialogs, for window tests.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <ostream>

#include "core/code_page.h"
#include "target/process_list.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/simulated_process_api.h"
#include "ui/main_form.h"
#include "ui/qt_dialogs.h"
#include "ui/text_table.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace kova::testing {

// What a test window works with, on a simulated system, where any id may be
// a process.
inline MainFormServices SimulatedSystemServices(target::ProcessApi& api, Dialogs& dialogs,
                                                ApplicationTitle& title, const CodePage& codePage,
                                                const Clock& clock = SteadyClock()) {
    return {api, dialogs, title, Texts(), codePage, kAnyProcess, {}, clock};
}

// The same on this Linux system, with its id bounds as the programs take
// them.
inline MainFormServices LinuxSystemServices(target::ProcessApi& api, Dialogs& dialogs,
                                            ApplicationTitle& title, const CodePage& codePage) {
    return {api, dialogs, title, Texts(), codePage, target::HighestLinuxProcessId(), [] {
                return target::LiveLinuxProcessIds();
            }};
}

class MainFormTest : public ::testing::Test {
  protected:
    // Builds the window; tests adjust api_ first when start-up must see it.
    TMainForm& Form() {
        if (!form_) {
            form_ = std::make_unique<TMainForm>(
                SimulatedSystemServices(api_, dialogs_, title_, codePage_, clock_));
        }
        return *form_;
    }

    template <typename T>
    T* Child(const char* name) {
        T* child = Form().findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    target::SimulatedProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    // Stands still unless a test moves it: the title bar's pace does not
    // depend on how fast the machine runs the test.
    ManualClock clock_;
    std::unique_ptr<TMainForm> form_;
};

// A TMainForm of the build's texts on a simulated system that asks through
// the real Qt dialogs, which a test then answers with keys and clicks.
class RealDialogsFormTest : public ::testing::Test {
  protected:
    const TextTable& texts_ = Texts();
    CodePage codePage_{texts_.codePage};
    target::SimulatedProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    QtDialogs dialogs_{codePage_, texts_, title_};
    TMainForm form_{SimulatedSystemServices(api_, dialogs_, title_, codePage_)};
};

}  // namespace kova::testing
