// The real Qt prompt and message box, driven with key presses.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/codecs.h"
#include "tests/support/files.h"
#include "tests/support/modal_watchdog.h"
#include "ui/notice_dialog.h"
#include "ui/qt_dialogs.h"
#include "ui/query_text_dialog.h"
#include "ui/text_table.h"

namespace kova {
namespace {

// Runs action on the modal dialog as soon as it is open.
void WhenModal(std::function<void(QWidget*)> action) {
    // The timer fires once an event loop runs, and that is the loop of the dialog opened next. So
    // call this before the blocking call, once for each dialog. The action is copied into the
    // timer's lambda because this function has returned by then. It must also end the dialog, or
    // the blocking call does not return.
    QTimer::singleShot(0, [action] {
        QWidget* dialog = QApplication::activeModalWidget();
        // Leaves only this lambda, not the test; the action is then skipped and the failure
        // recorded.
        ASSERT_NE(dialog, nullptr);
        action(dialog);
    });
}

// Works on the text prompt only; the file dialogs have a name field of their own. The result is
// null if the dialog has no such child.
QLineEdit* FieldOf(QWidget* dialog) {
    return dialog->findChild<QLineEdit*>("queryField");
}

// Types characters that have no key of their own, as an input method would.
void TypeText(QWidget* widget, const QString& text) {
    for (QChar ch : text) {
        // With key code 0 the line edit goes by the event's text. The loop sends one UTF-16 unit
        // at a time, which suits the characters used here, none of which needs a surrogate pair.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
    }
}

// Shared by the prompt, notice and file dialog tests. dialogs_ is built from the three members
// above it, so it has to stay declared after them.
class QueryTextTest : public ::testing::Test {
  protected:
    CodePage codePage_{"CP1252"};
    // Only the button texts are filled in. The ampersands make Y and N the access letters that
    // NoticeTest presses.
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
        // The prompt opens with its text selected, and other tests rely on that: keys typed first
        // replace the old text, and a single Delete empties the field.
        EXPECT_EQ(field->selectedText(), "DEADBEEF");
        QTest::keyClicks(field, "12");  // typing replaces the selection
        QTest::keyClick(field, Qt::Key_Return);
    });
    // Blocks until the queued action has pressed Enter. The string is both input and output: it
    // offers the initial text and receives the confirmed one.
    EXPECT_TRUE(dialogs_.QueryText("Search Hex", "Input Hex", text));
    EXPECT_EQ(text, "12");
}

// One way to leave the prompt without confirming. The function has to end the dialog, because
// QueryText waits for that.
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
        // The reference to c holds, because the action runs inside the QueryText call of the same
        // pass.
        WhenModal([&c](QWidget* dialog) {
            // Makes the field differ from the caller's string. Without this, an unchanged "1000"
            // would not prove that the typed text was dropped.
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
        // The whole text is selected, so one Delete clears it.
        QTest::keyClick(FieldOf(dialog), Qt::Key_Delete);
        dialog->findChild<QPushButton*>("queryOk")->click();
    });
    // An empty answer counts as confirmed. Callers have to tell it from a cancel by the return
    // value, not by the text.
    EXPECT_TRUE(dialogs_.QueryText("c", "p", text));
    EXPECT_EQ(text, "");
}

TEST_F(QueryTextTest, TypingStopsAt255Bytes) {
    std::string text;
    WhenModal([](QWidget* dialog) {
        // Each letter is one byte in CP1252, so the first 255 keys are taken and the last 45
        // change nothing.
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
        // 250 bytes are there and 255 are allowed, so five of the ten pasted characters go in; the
        // paste is not refused as a whole.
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
        // The limit of 255 applies to what the user adds, not to the text the caller offers.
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
        // The field now holds 299 characters, fewer than it opened with but still above 255, so
        // both letters are refused. The initial length does not become a new limit: otherwise "A"
        // would have fitted as the 300th.
        QTest::keyClicks(field, "AB");
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_TRUE(dialogs_.QueryText("c", "p", text));
    EXPECT_EQ(text, std::string(299, 'F'));
}

TEST(PromptValidatorTest, CountsCodePageBytesNotCharacters) {
    const CodePage shiftJis("CP932");
    QLineEdit field;
    PromptText text(shiftJis, "");
    // Tested on a bare line edit without a dialog, with the limit passed in directly.
    PromptValidator validator(text, 255);
    field.setValidator(&validator);
    // 127 double-byte characters are 254 bytes: one more double-byte character
    // no longer fits, one single-byte character still does.
    TypeText(&field, QString(128, QChar(0x3042)));  // HIRAGANA LETTER A
    EXPECT_EQ(field.text().size(), 127);
    // The first z brings 254 bytes to 255 and is accepted; the second would make 256.
    QTest::keyClicks(&field, "zz");
    EXPECT_EQ(field.text(), QString(127, QChar(0x3042)) + "z");
}

// --- what a prompt gives back --------------------------------------------------

// Byte strings are compared as hex so a failure shows which byte differs.
std::string Hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // The cast matters where char is signed: 0x81 would otherwise be widened to a negative int
        // and print as FFFFFF81.
        out += QString::asprintf("%02X ", static_cast<unsigned char>(c)).toStdString();
    }
    return out;
}

// Offers text at the real prompt, lets edit act on its field, confirms with
// Enter and gives what came back.
class PromptBytesTest : public QueryTextTest {
  protected:
    std::string Confirm(const CodePage& codePage, const std::string& offered,
                        std::function<void(QLineEdit*)> edit = {}) {
        // Has its own QtDialogs, because the one in the fixture is tied to CP1252.
        QtDialogs dialogs(codePage, texts_, title_);
        std::string text = offered;
        WhenModal([edit](QWidget* dialog) {
            // An empty function tests as false, so without an edit the prompt is confirmed
            // untouched.
            if (edit) {
                edit(FieldOf(dialog));
            }
            QTest::keyClick(FieldOf(dialog), Qt::Key_Return);
        });
        EXPECT_TRUE(dialogs.QueryText("Edit String", "00400000", text));
        return text;
    }

    const CodePage cp1252_{"CP1252"};
    const CodePage cp932_{"CP932"};
};

// The byte tests offer this function's result and compare with the same string. If it replaces a
// byte, the replacement is what has to survive the prompt.
std::string DisplayText(std::string_view bytes) {
    return BytesToText(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Whatever the code page leaves undefined or maps twice, a prompt confirmed
// unchanged gives back the bytes it was offered.
TEST_F(PromptBytesTest, Cp1252EveryByteComesBackUnchanged) {
    std::string all;
    // Counts in an int, since a char could not go past 0xFF to end the loop.
    for (int value = 0; value <= 0xFF; ++value) {
        const std::string byte = DisplayText(std::string(1, static_cast<char>(value)));
        ASSERT_EQ(Hex(Confirm(cp1252_, byte)), Hex(byte));
        all += static_cast<char>(value);
    }
    const std::string row = DisplayText(all);
    // All values in one prompt, which shows that neighbouring characters do not affect each
    // other's bytes.
    EXPECT_EQ(Hex(Confirm(cp1252_, row)), Hex(row));
}

TEST_F(PromptBytesTest, Cp932EveryBytePairComesBackUnchanged) {
    // One prompt for each first byte, holding every pair that starts with it;
    // a blank after each pair, which no pair can take as its trail byte,
    // keeps each pair a unit of its own.
    for (int first = 0; first <= 0xFF; ++first) {
        // The 256 blanks alone take more than 255 bytes, so this also relies on offered text not
        // being cut to the typing limit.
        std::string offered;
        for (int second = 0; second <= 0xFF; ++second) {
            offered +=
                DisplayText(std::string{static_cast<char>(first), static_cast<char>(second)});
            offered += ' ';
        }
        // Stops at the first failing first byte instead of reporting the same fault for the rest.
        ASSERT_EQ(Hex(Confirm(cp932_, offered)), Hex(offered))
            << "pairs from " << QString::number(first, 16).toStdString();
    }
}

TEST_F(PromptBytesTest, Cp932LoneAndCutOffLeadBytesComeBackUnchanged) {
    // Starts at 0x80 because the bytes below are never lead bytes in CP932. Single-byte katakana
    // and undefined bytes fall in the range too and have to come back just the same.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        const char byte = static_cast<char>(lead);
        // The byte alone, before a blank, at the end after ASCII, at the end after a complete pair
        // (82 A0), and doubled. Doubling gives a real pair for some values, such as 81 81, and two
        // separate characters for others. These strings go to the prompt directly, not through
        // DisplayText.
        for (const std::string& offered :
             {std::string{byte}, std::string{byte, ' ', 'x'}, std::string{'a', 'b', byte},
              std::string("\x82\xA0") + byte, std::string{byte, byte}}) {
            ASSERT_EQ(Hex(Confirm(cp932_, offered)), Hex(offered));
        }
    }
}

// An edit made at the prompt and the exact bytes that must come back after it.
struct PartialEdit {
    const char* name;
    const char* codePage;
    std::string offered;
    std::function<void(QLineEdit*)> edit;
    std::string expected;
};

// Only what the user typed is converted; every character left alone keeps
// its bytes, also when it sits next to the edit or equals the one edited.
TEST_F(PromptBytesTest, CharactersTheUserLeftAloneKeepTheirBytes) {
    const auto keys = [](std::vector<Qt::Key> presses, QString typed = {}) {
        // Captures by value, because the returned function runs later, inside the prompt, when the
        // arguments of keys are gone. The keys are pressed first, then the characters are typed.
        return [presses, typed](QLineEdit* field) {
            for (const Qt::Key key : presses) {
                QTest::keyClick(field, key);
            }
            TypeText(field, typed);
        };
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x81A"
    // would be one escape, not 81 and an A. In the twin case, ED 40 and FA 5C stand for the same
    // character in CP932, so converting the field's text afresh could return the other pair. The
    // euro sign typed in the CP1252 case must arrive as 80.
    const PartialEdit cases[] = {
        {"append", "CP1252", "\x80\x81\x82\x83", keys({Qt::Key_End}, "Z"), "\x80\x81\x82\x83Z"},
        {"replace the middle", "CP1252",
         "\x81"
         "A\x8D",
         [](QLineEdit* field) {
             // Selects one character from position 1, the A between the two undefined bytes.
             field->setSelection(1, 1);
             TypeText(field, "B");
         },
         "\x81"
         "B\x8D"},
        {"delete the first of two undefined bytes", "CP1252", "\x81\x8D",
         keys({Qt::Key_Home, Qt::Key_Right, Qt::Key_Backspace}), "\x8D"},
        {"delete the second of two undefined bytes", "CP1252", "\x81\x8D",
         keys({Qt::Key_End, Qt::Key_Backspace}), "\x81"},
        {"delete, then undo", "CP1252", "\x81\x8D\x90",
         [](QLineEdit* field) {
             field->end(false);
             QTest::keyClick(field, Qt::Key_Backspace);
             QTest::keyClick(field, Qt::Key_Backspace);
             // One undo takes back both Backspaces, and the restored characters must get back
             // their original bytes 8D and 90.
             field->undo();
         },
         "\x81\x8D\x90"},
        {"a typed character goes through the code page", "CP1252", "\x81",
         keys({Qt::Key_End}, QString(QChar(0x20AC))), "\x81\x80"},
        {"a pair that has a twin", "CP932", "\xED\x40", keys({Qt::Key_End}, QString(QChar(0x3042))),
         "\xED\x40\x82\xA0"},
        {"insert between lone lead bytes", "CP932", "\x82 \x83",
         [](QLineEdit* field) {
             // Position 1 lies right after the lone 82, which counts as one character in the
             // field. The result holds 82 78, which CP932 would read as a pair; what is compared
             // is the plain sequence of bytes.
             field->setCursorPosition(1);
             TypeText(field, "x");
         },
         "\x82x \x83"},
        {"type over everything", "CP932", "\xED\x40\x80", keys({}, QString(QChar(0x3042))),
         "\x82\xA0"},
    };
    for (const PartialEdit& c : cases) {
        SCOPED_TRACE(c.name);
        const CodePage page(c.codePage);
        EXPECT_EQ(Hex(Confirm(page, c.offered, c.edit)), Hex(c.expected));
    }
}

class NoticeTest : public QueryTextTest {};

// One way to answer a notice, and the answer ShowNotice must return for it.
struct NoticeCase {
    const char* name;
    NoticeButtons buttons;
    std::function<void(QWidget*)> answer;
    NoticeAnswer expected;
};

TEST_F(NoticeTest, KeysAndButtonsGiveTheirAnswers) {
    auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        return [k, modifiers](QWidget* d) {
            // Looks up the focus when the key is pressed, not when the case is built. If no widget
            // has the focus, the dialog itself gets the key.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, k,
                            modifiers);
        };
    };
    // Esc and the close box are different answers: Esc gives Ok on a box with one button and No on
    // a Yes/No box, while closing the window gives None on both. Callers that ask a question have
    // to handle None as well.
    const NoticeCase cases[] = {
        {"OK: Enter", NoticeButtons::Ok, key(Qt::Key_Return), NoticeAnswer::Ok},
        {"OK: Esc", NoticeButtons::Ok, key(Qt::Key_Escape), NoticeAnswer::Ok},
        {"OK: close box", NoticeButtons::Ok, [](QWidget* d) { d->close(); }, NoticeAnswer::None},
        {"Yes/No: Enter", NoticeButtons::YesNo, key(Qt::Key_Return), NoticeAnswer::Yes},
        {"Yes/No: Esc", NoticeButtons::YesNo, key(Qt::Key_Escape), NoticeAnswer::No},
        // The access letters answer alone and with Alt.
        {"Yes/No: N", NoticeButtons::YesNo, key(Qt::Key_N), NoticeAnswer::No},
        {"Yes/No: Y", NoticeButtons::YesNo, key(Qt::Key_Y), NoticeAnswer::Yes},
        {"Yes/No: Alt+N", NoticeButtons::YesNo, key(Qt::Key_N, Qt::AltModifier), NoticeAnswer::No},
        {"Yes/No: Alt+Y", NoticeButtons::YesNo, key(Qt::Key_Y, Qt::AltModifier), NoticeAnswer::Yes},
        {"Yes/No: No button", NoticeButtons::YesNo,
         [](QWidget* d) { d->findChild<QPushButton*>("noticeNo")->click(); }, NoticeAnswer::No},
        {"Yes/No: close box", NoticeButtons::YesNo, [](QWidget* d) { d->close(); },
         NoticeAnswer::None},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::ModalWatchdog watchdog;
        WhenModal(c.answer);
        EXPECT_EQ(dialogs_.ShowNotice("Overwrite?", c.buttons), c.expected);
    }
}

TEST_F(NoticeTest, CaptionIsTheApplicationTitleAndEveryLineShows) {
    // Set after dialogs_ was built, so the caption must follow the title as it is when the notice
    // opens.
    title_.Set("7FFE0000");
    WhenModal([](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "7FFE0000");
        EXPECT_EQ(dialog->findChild<QLabel*>("noticeMessage")->text(), "line 1\nline 2");
        // A box with OK alone has no Yes button at all, not a hidden one.
        EXPECT_EQ(dialog->findChild<QPushButton*>("noticeYes"), nullptr);
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    dialogs_.ShowNotice("line 1\nline 2", NoticeButtons::Ok);
}

TEST(QtFileFiltersTest, PipeSeparatedPairsBecomeQtFilters) {
    // Each label and its patterns become "label (patterns)". The label keeps its own brackets,
    // hence the double ones. "*.*" turns into "*", which also matches names without a dot, such as
    // the range names used below.
    EXPECT_EQ(QtFileFilters("Binary Files (*.bin)|*.bin|All Files (*.*)|*.*"),
              QStringList({"Binary Files (*.bin) (*.bin)", "All Files (*.*) (*)"}));
    // Semicolons between patterns become blanks, the separator Qt expects.
    EXPECT_EQ(QtFileFilters("Dumps|*.bin;*.dmp"), QStringList({"Dumps (*.bin *.dmp)"}));
    // An empty filter gives an empty list, not a list with one empty entry.
    EXPECT_EQ(QtFileFilters(""), QStringList());
}

// The real file dialogs, offscreen, in a folder of their own.
class FileDialogTest : public QueryTextTest {
  protected:
    FileDialogTest() {
        // One name that fits *.bin, one without an extension and one with another extension, so
        // the two filters list different files.
        for (const char* name : {"a.bin", "00010000-7FFEFFFF(7FFE0000)", "notes.txt"}) {
            test::WriteFile(dir_.path() / name, {});
        }
    }

    // The names the dialog lists, once they are the expected ones or the
    // folder has had two seconds to be read.
    static QStringList Listed(QWidget* dialog, const QStringList& expected) {
        // This name, like fileTypeCombo and fileNameEdit below, belongs to the widgets of Qt's own
        // file dialog; a native dialog would have no such children.
        auto* view = dialog->findChild<QListView*>("listView");
        QStringList names;
        for (int wait = 0; wait < 200 && names != expected; ++wait) {
            // Runs the event loop, which the dialog needs to deliver the folder's contents. 200
            // waits of 10 ms make up the two seconds; after that the last names read are returned,
            // so a failure shows what was listed.
            QTest::qWait(10);
            names.clear();
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                names << view->model()->index(row, 0, view->rootIndex()).data().toString();
            }
            // Makes the result independent of the view's order. The expected list must be sorted
            // the same way, or the loop runs to its end and the comparison fails.
            names.sort();
        }
        return names;
    }

    static QStringList FilterTexts(QWidget* dialog) {
        auto* combo = dialog->findChild<QComboBox*>("fileTypeCombo");
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i) {
            texts << combo->itemText(i);
        }
        return texts;
    }

    // Types a name and confirms it; whatever the dialog then shows (a
    // complaint of its own) is closed, so the test ends either way.
    static void Choose(QWidget* dialog, const QString& name) {
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        // The user's keys go to the name field of the active dialog.
        QApplication::setActiveWindow(dialog);
        edit->setFocus();
        // The dialog already suggests a name; selecting it lets the typed one replace it.
        edit->selectAll();
        QTest::keyClicks(edit, name);
        // Started before Enter is pressed, because a complaint would open its own event loop
        // inside that key press.
        QTimer::singleShot(300, [] {
            // Closing a complaint makes the file dialog the active one again, so this goes on
            // until no modal dialog is left. If the name was accepted at once, there is nothing to
            // close.
            while (QWidget* open = QApplication::activeModalWidget()) {
                open->close();
            }
        });
        QTest::keyClick(edit, Qt::Key_Return);
    }

    test::TempDir dir_;
    const char* filter_ = "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*";
};

TEST_F(FileDialogTest, SaveOffersTheRangeTextWithTheFirstFilterShown) {
    const std::string range = "00010000-7FFEFFFF(7FFE0000)";
    WhenModal([&range](QWidget* dialog) {
        // The object name tells the save dialog from the open dialog, odOpen.
        EXPECT_EQ(dialog->objectName(), "sdSave");
        EXPECT_EQ(dialog->windowTitle(), "Save To File");
        EXPECT_EQ(dialog->findChild<QLineEdit*>("fileNameEdit")->text(),
                  QString::fromStdString(range));
        EXPECT_EQ(FilterTexts(dialog), QStringList({"Binary Files (*.bin)", "All Files (*.*)"}));
        // The *.bin filter is shown although the suggested name does not match it. The returned
        // path shows that no extension is added either.
        EXPECT_EQ(dialog->findChild<QComboBox*>("fileTypeCombo")->currentIndex(), 0);
        Choose(dialog, QString::fromStdString(range));
    });
    // The file exists: the dialog leaves the question to the program.
    EXPECT_EQ(dialogs_.SaveFile({"Save To File", filter_, dir_.path() / range}),
              dir_.path() / range);
}

TEST_F(FileDialogTest, AllFilesListsEveryFile) {
    WhenModal([](QWidget* dialog) {
        EXPECT_EQ(dialog->objectName(), "odOpen");
        const QStringList binary{"a.bin"};
        // Waits for the first filter's list before switching, so the longer list below is known to
        // come from the switch.
        EXPECT_EQ(Listed(dialog, binary), binary);
        // The user picks the second filter.
        QTest::keyClick(dialog->findChild<QComboBox*>("fileTypeCombo"), Qt::Key_Down);
        const QStringList all{"00010000-7FFEFFFF(7FFE0000)", "a.bin", "notes.txt"};
        EXPECT_EQ(Listed(dialog, all), all);
        // Closing without a choice is what makes OpenFile return nullopt.
        dialog->close();
    });
    EXPECT_EQ(dialogs_.OpenFile({"Load From File", filter_, dir_.path() / "a.bin"}), std::nullopt);
}

TEST_F(FileDialogTest, NeitherDialogRefusesANameThatDoesNotExist) {
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "load");
        // The typed name comes back as a path in the request's folder, with no extension added.
        // Whether the file exists is left to the caller, for loading as well as for saving.
        WhenModal([](QWidget* dialog) { Choose(dialog, "missing"); });
        const FileDialogRequest request{"title", filter_, dir_.path() / "a.bin"};
        EXPECT_EQ(save ? dialogs_.SaveFile(request) : dialogs_.OpenFile(request),
                  dir_.path() / "missing");
    }
}

}  // namespace
}  // namespace kova
