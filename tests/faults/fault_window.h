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
#include "tests/support/scripted_dialogs.h"
#include "ui/main_form.h"
#include "ui/text_table.h"

namespace kova::faults {

inline QString Hex8(std::uint32_t value) {
    return QString::fromStdString(ValueToHex(value, 8));
}

class FaultWindowTest : public ::testing::Test {
  protected:
    void Trigger(const char* item) {
        auto* action = form_.findChild<QAction*>(item);
        ASSERT_NE(action, nullptr) << item;
        action->trigger();
    }

    QListWidget* List(const char* name) { return form_.findChild<QListWidget*>(name); }

    QStringList Items(const char* name) {
        QStringList items;
        QListWidget* list = List(name);
        for (int i = 0; list != nullptr && i < list->count(); ++i) {
            items << list->item(i)->text();
        }
        return items;
    }

    QString ViewText() { return form_.findChild<QPlainTextEdit*>("mmView")->toPlainText(); }

    // Puts the view's caret where a click at that row and column would.
    void PlaceCaret(int row, int column) {
        auto* view = form_.findChild<QPlainTextEdit*>("mmView");
        const QTextBlock block = view->document()->findBlockByNumber(row);
        ASSERT_TRUE(block.isValid()) << "row " << row;
        QTextCursor caret(block);
        caret.setPosition(block.position() + column);
        view->setTextCursor(caret);
    }
    QString FirstRow() { return ViewText().section('\n', 0, 0); }

    void SetRange(const char* first, const char* last) {
        dialogs_.AnswerQuery(first);
        dialogs_.AnswerQuery(last);
        Trigger("miFromTo");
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
    TMainForm form_{{api_, dialogs_, title_, texts_, codePage_, target::HighestLinuxProcessId(),
                     [] { return target::LiveLinuxProcessIds(); }}};
};

}  // namespace kova::faults
