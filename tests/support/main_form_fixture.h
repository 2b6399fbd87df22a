// A TMainForm on a simulated system with scripted dialogs, for window tests.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <ostream>

#include "core/code_page.h"
#include "target/simulated_process_api.h"
#include "tests/support/scripted_dialogs.h"
#include "ui/main_form.h"
#include "ui/text_table.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace kova::testing {

class MainFormTest : public ::testing::Test {
  protected:
    // Builds the window; tests adjust api_ first when start-up must see it.
    TMainForm& Form() {
        if (!form_) {
            form_ = std::make_unique<TMainForm>(
                MainFormServices{api_, dialogs_, title_, Texts(), codePage_, 0xFFFFFFFF, {}});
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
    std::unique_ptr<TMainForm> form_;
};

}  // namespace kova::testing
