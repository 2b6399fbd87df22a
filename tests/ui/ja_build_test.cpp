// What only the Japanese build shows: Shift-JIS bytes in the dump, their
// alignment and click mapping, and the platform's Japanese button texts.
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include "tests/support/main_form_fixture.h"
#include "tests/support/modal_watchdog.h"
#include "tests/support/window_driver.h"
#include "ui/qt_dialogs.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

using namespace kova::target;

// Shows and searches Shift-JIS data through the main form and answers the Qt dialogs in Japanese.
// The dump tests put sixteen chosen bytes at kRow in a simulated process and read the view's first
// row back, or click in it. The other tests build QtDialogs themselves; such a dialog blocks its
// caller, so a zero-delay timer is queued beforehand and its callback works the box from inside
// the box's own event loop. The last test joins both sides: kana typed at a real prompt become the
// bytes sought in simulated memory.
constexpr std::uint32_t kRow = 0x00400000;

class JaDumpTest : public MainFormTest {
  protected:
    // "日本" in Shift-JIS, A5, control bytes, an 'A', a lead byte without a
    // trail, an undefined byte and half-width katakana.
    const std::vector<std::uint8_t> row_ = {0x93, 0xFA, 0x96, 0x7B, 0xA5, 0x00, 0x1F, 0x41,
                                            0x82, 0x20, 0x80, 0xB1, 0xB2, 0x7F, 0xFF, 0x42};

    // Target and address go straight into the form's state, without the Open Process or Jump
    // commands, so RefreshView has to come last, when both are set.
    void SetUp() override {
        api_.AddProcess(0x20, "p").AddRegion(kRow, 0x1000, PAGE_READWRITE, MEM_COMMIT, row_);
        Form().resize(700, 200);
        Form().show();
        Form().State().TargetPid = 0x20;
        Form().State().ViewAddress = kRow;
        Form().RefreshView();
    }

    QPlainTextEdit* View() { return Form().findChild<QPlainTextEdit*>("mmView"); }
};

TEST_F(JaDumpTest, TheDisplayColumnShowsShiftJisAndStaysAGrid) {
    const QString row = View()->document()->firstBlock().text();
    // Up to column 59 one character fills one cell, so an index into the string is still a grid
    // column there.
    const QString display = row.mid(59);
    // 日 本 ･ ･ ･ A . ␠ . ｱ ｲ ･ ･ B ␠: two double-byte characters for four bytes.
    EXPECT_EQ(display, QString::fromUtf8("日本･･･A. .ｱｲ･･B "));
    const QFontMetricsF metrics(View()->font());
    const qreal cell = metrics.horizontalAdvance('0');
    // Width is measured because the character count misleads: the text has 15 characters, but 日
    // and 本 take two cells apiece, so 4 + 12 + 1 makes 17.
    EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(display), 17 * cell)
        << "16 byte cells and the closing blank";
    EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(row), 76 * cell);
}

TEST_F(JaDumpTest, AClickCountsTheRowInBytesWhateverItShows) {
    // The 'A' is byte 7; in Qt's text it follows two double-byte characters.
    const QString row = View()->document()->firstBlock().text();
    // The search starts at 59 to skip the hex column, where FA and A5 also contain an 'A'. It
    // finds column 64, five characters into the display, so taking characters for bytes would give
    // 00400005 in place of 00400007.
    const int qtColumn = static_cast<int>(row.indexOf('A', 59));
    QTextCursor caret(View()->document());
    caret.setPosition(qtColumn);
    View()->setTextCursor(caret);
    // The answer is scripted before the mouse release, because the release is what opens the
    // prompt.
    dialogs_.CancelQuery();
    ReleaseMouseOnView(View());
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].prompt, "00400007");
    EXPECT_EQ(prompts[0].caption, Texts().miEditString);
    // Sixteen bytes from there, as display text in Shift-JIS.
    EXPECT_EQ(prompts[0].text.substr(0, 1), "A");
}

TEST(JaNoticeTest, TheButtonsAnswerToTheirLettersAlone) {
    const TextTable& texts = Texts();
    const CodePage codePage(texts.codePage);
    ApplicationTitle title("KOVA");
    QtDialogs dialogs(codePage, texts, title);
    for (const auto& [key, answer] :
         {std::pair{Qt::Key_N, NoticeAnswer::No}, std::pair{Qt::Key_Y, NoticeAnswer::Yes}}) {
        const ModalWatchdog watchdog;
        // Queued before ShowNotice, which returns only after the box has been answered; key is
        // captured by value.
        QTimer::singleShot(0, [key] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            // The bare letter is sent without Alt, to the widget that has the focus, or to the box
            // itself if none has.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, key);
        });
        EXPECT_EQ(dialogs.ShowNotice(texts.overwrite, NoticeButtons::YesNo), answer);
    }
}

TEST(JaNoticeTest, OverwriteAnsweredByEscOrNoIsNo) {
    const TextTable& texts = Texts();
    const CodePage codePage(texts.codePage);
    ApplicationTitle title("KOVA");
    QtDialogs dialogs(codePage, texts, title);
    for (const bool byEsc : {true, false}) {
        SCOPED_TRACE(byEsc ? "Esc" : "No button");
        QTimer::singleShot(0, [byEsc] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            auto* no = box->findChild<QPushButton*>("noticeNo");
            ASSERT_NE(no, nullptr);
            // QPushButton::text() keeps the ampersand that marks the mnemonic, so the expected
            // strings contain it too.
            EXPECT_EQ(no->text(), QString::fromUtf8("いいえ(&N)"));
            EXPECT_EQ(box->findChild<QPushButton*>("noticeYes")->text(),
                      QString::fromUtf8("はい(&Y)"));
            if (byEsc) {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                no->click();
            }
        });
        EXPECT_EQ(dialogs.ShowNotice(texts.overwrite, NoticeButtons::YesNo), NoticeAnswer::No);
    }
}

TEST(JaPromptTest, ThePromptsButtonsAreThePlatformsJapaneseTexts) {
    const TextTable& texts = Texts();
    const CodePage codePage(texts.codePage);
    ApplicationTitle title("KOVA");
    QtDialogs dialogs(codePage, texts, title);
    QTimer::singleShot(0, [] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->findChild<QPushButton*>("queryOk")->text(), "OK");
        EXPECT_EQ(box->findChild<QPushButton*>("queryCancel")->text(), QString::fromUtf8("ｷｬﾝｾﾙ"));
        // Escape closes the prompt and lets QueryText return, with false for a cancelled query.
        QTest::keyClick(box, Qt::Key_Escape);
    });
    std::string text;
    EXPECT_FALSE(dialogs.QueryText(texts.miJump, texts.inputAddress, text));
}

TEST(JaSearchTest, FullWidthKanaTypedAtThePromptSearchTheirShiftJisBytes) {
    const TextTable& texts = Texts();
    const CodePage codePage(texts.codePage);
    ApplicationTitle title("KOVA");
    SimulatedProcessApi api;
    api.AddProcess(0x20, "p").AddRegion(0x00400000, 0x1000, PAGE_READWRITE);
    // The bytes are あいう, two apiece, placed at an address that is not a multiple of 16.
    api.FindProcess(0x20)->Poke(0x00400105,
                                std::vector<std::uint8_t>{0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4});
    QtDialogs dialogs(codePage, texts, title);
    TMainForm form(SimulatedSystemServices(api, dialogs, title, codePage));
    form.State().TargetPid = 0x20;
    form.State().ViewAddress = 0x00400000;
    QTimer::singleShot(0, [] {
        QWidget* prompt = QApplication::activeModalWidget();
        ASSERT_NE(prompt, nullptr);
        QWidget* field = prompt->findChild<QWidget*>("queryField");
        for (const QChar ch : QString::fromUtf8("あいう")) {
            // The kana travels as the event's text with key code 0, since no Qt key code stands
            // for it.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(field, &press);
        }
        QTest::keyClick(field, Qt::Key_Return);
    });
    form.findChild<QAction*>("miSearchString")->trigger();
    EXPECT_EQ(form.State().PatternLength, 6);
    // The match at 00400105 is shown from the start of its row, hence 00400100.
    EXPECT_EQ(form.State().ViewAddress, 0x00400100u);
}

}  // namespace
}  // namespace kova::testing
