// The window on the real system for the fault tests: TMainForm over
// LinuxProcessApi, behind a FaultApi through which a test steps in, with
// scripted dialogs.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>

#include <cstdint>
#include <string>

#include "core/codecs.h"
#include "target/linux_process_api.h"
#include "target/process_list.h"
#include "tests/faults/fault_support.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/window_driver.h"
#include "ui/main_form.h"
#include "ui/text_table.h"

namespace kova::faults {

inline QString Hex8(std::uint32_t value) {
    return QString::fromStdString(ValueToHex(value, 8));
}

class FaultWindowTest : public ::testing::Test {
  protected:
    void Trigger(const char* item) { testing::Trigger(form_, item); }

    QListWidget* List(const char* name) { return form_.findChild<QListWidget*>(name); }
    QStringList Items(const char* name) { return testing::Items(List(name)); }

    QPlainTextEdit* View() { return form_.findChild<QPlainTextEdit*>("mmView"); }
    QString ViewText() { return View()->toPlainText(); }
    QString FirstRow() { return ViewText().section('\n', 0, 0); }

    // Puts the view's caret where a press at that row and column would, and
    // lets go of the mouse there.
    void PlaceCaret(int row, int column) { testing::PlaceCaret(View(), row, column); }
    void ReleaseMouseOnView() { testing::ReleaseMouseOnView(View()); }

    void SetRange(const char* first, const char* last) {
        testing::SetRange(form_, dialogs_, first, last);
    }

    // Chooses the process from Open Process's list as a click would; false
    // when it is not listed under that name.
    bool ChooseProcess(pid_t pid, const QString& name) {
        Trigger("miOpenProcess");
        const int index = static_cast<int>(
            Items("lbProcess").indexOf(Hex8(static_cast<std::uint32_t>(pid)) + " " + name));
        if (index <= 0) {
            return false;
        }
        List("lbProcess")->setCurrentRow(index);
        return true;
    }

    const TextTable& texts_ = Texts();
    CodePage codePage_{texts_.codePage};
    target::LinuxProcessApi linux_;
    FaultApi api_{linux_};
    ApplicationTitle title_{"KOVA"};
    testing::ScriptedDialogs dialogs_{title_};
    TMainForm form_{testing::LinuxSystemServices(api_, dialogs_, title_, codePage_)};
};

}  // namespace kova::faults
