// The real Qt prompt and message box, driven with key presses.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "ui/notice_dialog.h"
#include "ui/qt_dialogs.h"
#include "ui/query_text_dialog.h"
#include "ui/text_table.h"

namespace kova {
namespace {

// Runs action on the modal dialog as soon as it is open.
void WhenModal(std::function<void(QWidget*)> action) {
    QTimer::singleShot(0, [action] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        action(dialog);
    });
}

QLineEdit* FieldOf(QWidget* dialog) {
    return dialog->findChild<QLineEdit*>("queryField");
}

// Types characters that have no key of their own, as an input method would.
void TypeText(QWidget* widget, const QString& text) {
    for (QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
    }
}

class QueryTextTest : public ::testing::Test {
  protected:
    CodePage codePage_{"CP1252"};
    TextTable texts_ = [] {
        TextTable t;
        t.buttonOk = "OK";
        t.buttonCancel = "Cancel";
        t.buttonYes = "&Yes";
        t.buttonNo = "&No";
        return t;
    }();
    ApplicationTitle title_{"KOVA"};
    QtDialogs dialogs_{codePage_, texts_, title_};
};

TEST_F(QueryTextTest, OpensWithCaptionPromptAndWholeTextSelected) {
    std::string text = "DEADBEEF";
    WhenModal([](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Search Hex");
        EXPECT_NE(dialog->findChild<QLabel*>(), nullptr);
        EXPECT_EQ(dialog->findChild<QLabel*>()->text(), "Input Hex");
        QLineEdit* field = FieldOf(dialog);
        EXPECT_EQ(field->text(), "DEADBEEF");
        EXPECT_EQ(field->selectedText(), "DEADBEEF");
        QTest::keyClicks(field, "12");  // typing replaces the selection
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_TRUE(dialogs_.QueryText("Search Hex", "Input Hex", text));
    EXPECT_EQ(text, "12");
}

struct CloseCase {
    const char* name;
    std::function<void(QWidget*)> close;
};

TEST_F(QueryTextTest, EveryWayButOkAnswersFalseAndKeepsTheText) {
    const CloseCase cases[] = {
        {"Esc", [](QWidget* d) { QTest::keyClick(FieldOf(d), Qt::Key_Escape); }},
        {"Cancel button", [](QWidget* d) { d->findChild<QPushButton*>("queryCancel")->click(); }},
        {"close box", [](QWidget* d) { d->close(); }},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "1000";
        WhenModal([&c](QWidget* dialog) {
            QTest::keyClicks(FieldOf(dialog), "2000");
            c.close(dialog);
        });
        EXPECT_FALSE(dialogs_.QueryText("Range(From)", "Input Address", text));
        EXPECT_EQ(text, "1000");
    }
}

TEST_F(QueryTextTest, OkWithEmptyFieldGivesTrueAndEmptyText) {
    std::string text = "ABC";
    WhenModal([](QWidget* dialog) {
        QTest::keyClick(FieldOf(dialog), Qt::Key_Delete);
        dialog->findChild<QPushButton*>("queryOk")->click();
    });
    EXPECT_TRUE(dialogs_.QueryText("c", "p", text));
    EXPECT_EQ(text, "");
}

TEST_F(QueryTextTest, TypingStopsAt255Bytes) {
    std::string text;
    WhenModal([](QWidget* dialog) {
        QTest::keyClicks(FieldOf(dialog), QString(300, 'a'));
        QTest::keyClick(FieldOf(dialog), Qt::Key_Return);
    });
    EXPECT_TRUE(dialogs_.QueryText("c", "p", text));
    EXPECT_EQ(text, std::string(255, 'a'));
}

TEST_F(QueryTextTest, PastingIsCutToWhatFits) {
    std::string text = std::string(250, 'x');
    WhenModal([](QWidget* dialog) {
        QLineEdit* field = FieldOf(dialog);
        field->end(false);  // caret after the text, nothing selected
        QApplication::clipboard()->setText("0123456789");
        field->paste();
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_TRUE(dialogs_.QueryText("c", "p", text));
    EXPECT_EQ(text, std::string(250, 'x') + "01234");
}

TEST_F(QueryTextTest, LongInitialTextIsShownWholeAndComesBackWhole) {
    const std::string initial(400, 'F');
    std::string text = initial;
    WhenModal([](QWidget* dialog) {
        EXPECT_EQ(FieldOf(dialog)->text().size(), 400);
        QTest::keyClick(FieldOf(dialog), Qt::Key_Return);
    });
    EXPECT_TRUE(dialogs_.QueryText("c", "p", text));
    EXPECT_EQ(text, initial);
}

TEST_F(QueryTextTest, LongInitialTextCanShrinkButNotGrow) {
    std::string text(300, 'F');
    WhenModal([](QWidget* dialog) {
        QLineEdit* field = FieldOf(dialog);
        field->end(false);
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, "AB");
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_TRUE(dialogs_.QueryText("c", "p", text));
    EXPECT_EQ(text, std::string(299, 'F'));
}

TEST(ByteLimitValidatorTest, CountsCodePageBytesNotCharacters) {
    const CodePage shiftJis("CP932");
    QLineEdit field;
    ByteLimitValidator validator(shiftJis, 255);
    validator.Reset("");
    field.setValidator(&validator);
    // 127 double-byte characters are 254 bytes: one more double-byte character
    // no longer fits, one single-byte character still does.
    TypeText(&field, QString(128, QChar(0x3042)));  // HIRAGANA LETTER A
    EXPECT_EQ(field.text().size(), 127);
    QTest::keyClicks(&field, "zz");
    EXPECT_EQ(field.text(), QString(127, QChar(0x3042)) + "z");
}

class NoticeTest : public QueryTextTest {};

struct NoticeCase {
    const char* name;
    NoticeButtons buttons;
    std::function<void(QWidget*)> answer;
    NoticeAnswer expected;
};

TEST_F(NoticeTest, KeysAndButtonsGiveTheirAnswers) {
    auto key = [](Qt::Key k) {
        return [k](QWidget* d) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, k);
        };
    };
    const NoticeCase cases[] = {
        {"OK: Enter", NoticeButtons::Ok, key(Qt::Key_Return), NoticeAnswer::Ok},
        {"OK: Esc", NoticeButtons::Ok, key(Qt::Key_Escape), NoticeAnswer::Ok},
        {"OK: close box", NoticeButtons::Ok, [](QWidget* d) { d->close(); }, NoticeAnswer::None},
        {"Yes/No: Enter", NoticeButtons::YesNo, key(Qt::Key_Return), NoticeAnswer::Yes},
        {"Yes/No: Esc", NoticeButtons::YesNo, key(Qt::Key_Escape), NoticeAnswer::No},
        {"Yes/No: No button", NoticeButtons::YesNo,
         [](QWidget* d) { d->findChild<QPushButton*>("noticeNo")->click(); }, NoticeAnswer::No},
        {"Yes/No: close box", NoticeButtons::YesNo, [](QWidget* d) { d->close(); },
         NoticeAnswer::None},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        WhenModal(c.answer);
        EXPECT_EQ(dialogs_.ShowNotice("Overwrite?", c.buttons), c.expected);
    }
}

TEST_F(NoticeTest, CaptionIsTheApplicationTitleAndEveryLineShows) {
    title_.Set("7FFE0000");
    WhenModal([](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "7FFE0000");
        EXPECT_EQ(dialog->findChild<QLabel*>("noticeMessage")->text(), "line 1\nline 2");
        EXPECT_EQ(dialog->findChild<QPushButton*>("noticeYes"), nullptr);
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    dialogs_.ShowNotice("line 1\nline 2", NoticeButtons::Ok);
}

TEST(QtFileFilterTest, PipeSeparatedPairsBecomeQtFilters) {
    EXPECT_EQ(QtFileFilter("Binary Files (*.bin)|*.bin|All Files (*.*)|*.*"),
              "Binary Files (*.bin);;All Files (*.*)");
    EXPECT_EQ(QtFileFilter("Dumps|*.bin;*.dmp"), "Dumps (*.bin *.dmp)");
    EXPECT_EQ(QtFileFilter(""), "");
}

}  // namespace
}  // namespace kova
