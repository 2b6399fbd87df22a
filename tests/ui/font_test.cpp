// The Font command through the real font dialog, offscreen, in the font each
// build starts with. Built once for each build.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFontDialog>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <functional>

#include "tests/support/main_form_fixture.h"
#include "tests/support/modal_watchdog.h"
#include "tests/support/simulated_process_api.h"
#include "tests/support/window_driver.h"

namespace kova::testing {
namespace {

using namespace kova::target;

// Each test queues a step with WhenModal and then triggers miFont, which blocks in the dialog's
// own event loop until that step closes it. The checks after Trigger therefore see the window as
// the dialog left it. The fixture draws a page of a simulated process first, so there are rows to
// measure before the dialog opens.
constexpr std::uint32_t kPid = 0x20;

// Runs action on the modal dialog as soon as it is open.
void WhenModal(std::function<void(QWidget*)> action) {
    // A zero timer fires on the next pass of an event loop, here the dialog's, so WhenModal must
    // be called before the command is triggered.
    QTimer::singleShot(0, [action] {
        QWidget* dialog = QApplication::activeModalWidget();
        // ASSERT_NE leaves only this lambda: without a modal dialog the action is skipped and the
        // test body goes on, marked as failed.
        ASSERT_NE(dialog, nullptr);
        action(dialog);
    });
}

class FontCommandTest : public RealDialogsFormTest {
  protected:
    const ModalWatchdog watchdog_{10000};
    FontCommandTest() {
        api_.AddProcess(kPid, "p").AddRegion(0x00400000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 0x41);
        form_.resize(800, 400);
        form_.show();
        form_.State().TargetPid = kPid;
        form_.State().ViewAddress = 0x00400000;
        form_.RefreshView();
    }

    QPlainTextEdit* View() { return form_.findChild<QPlainTextEdit*>("mmView"); }
    // The testing:: prefix is needed because this member hides the namespace function of the same
    // name.
    void Trigger(const char* item) { testing::Trigger(form_, item); }
};

TEST_F(FontCommandTest, OpensWithTheWindowsFontAndOkWithoutAChangeChangesNothing) {
    // QFontInfo describes the font really used after matching, whereas a QFont only holds what was
    // asked for.
    const QFontInfo before(View()->font());
    const std::int32_t rows = form_.State().ViewByteCount;
    // The width of a drawn row also catches changes that family and size would miss, such as
    // weight or letter spacing.
    const qreal rowWidth =
        QFontMetricsF(View()->font()).horizontalAdvance(View()->document()->firstBlock().text());
    WhenModal([&before](QWidget* dialog) {
        auto* fonts = dialog->findChild<QFontDialog*>();
        ASSERT_NE(fonts, nullptr);
        EXPECT_EQ(fonts->currentFont().family(), before.family())
            << "the font as the system resolved it, not a default";
        EXPECT_EQ(fonts->currentFont().pointSizeF(), before.pointSizeF());
        EXPECT_EQ(dialog->findChild<QComboBox*>("fdFontColor")->currentText(), "Black");
        // With no focused widget the key goes to the dialog itself, since keyClick needs a widget
        // to send to.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog,
                        Qt::Key_Return);
    });
    Trigger("miFont");
    const QFontInfo after(View()->font());
    EXPECT_EQ(after.family(), before.family());
    EXPECT_EQ(after.pixelSize(), before.pixelSize());
    EXPECT_EQ(form_.State().ViewByteCount, rows);
    EXPECT_EQ(
        QFontMetricsF(View()->font()).horizontalAdvance(View()->document()->firstBlock().text()),
        rowWidth);
}

TEST_F(FontCommandTest, TheChosenColourColoursTheDumpAndTheLists) {
    WhenModal([](QWidget* dialog) {
        auto* colors = dialog->findChild<QComboBox*>("fdFontColor");
        // findText gives -1 for a missing entry, which would clear the selection instead of
        // choosing a colour.
        colors->setCurrentIndex(colors->findText("Red"));
        dialog->findChild<QPushButton*>("fdFontOk")->click();
    });
    Trigger("miFont");
    EXPECT_EQ(View()->palette().color(QPalette::Text), QColor(Qt::red));
    for (const char* list : {"lbProcess", "lbRegion", "lbResults"}) {
        EXPECT_EQ(form_.findChild<QListWidget*>(list)->palette().color(QPalette::Text),
                  QColor(Qt::red))
            << list;
    }
    // Offered again next time; Cancel keeps it.
    WhenModal([](QWidget* dialog) {
        EXPECT_EQ(dialog->findChild<QComboBox*>("fdFontColor")->currentText(), "Red");
        dialog->findChild<QPushButton*>("fdFontCancel")->click();
    });
    Trigger("miFont");
    EXPECT_EQ(View()->palette().color(QPalette::Text), QColor(Qt::red));
}

TEST_F(FontCommandTest, ALargerFontChosenInTheDialogGivesFewerRows) {
    const std::int32_t rows = form_.State().ViewByteCount;
    WhenModal([](QWidget* dialog) {
        auto* fonts = dialog->findChild<QFontDialog*>();
        QFont larger = fonts->currentFont();
        // pointSizeF is -1 for a font sized in pixels, so the doubling relies on the dialog
        // handing back a font sized in points.
        larger.setPointSizeF(larger.pointSizeF() * 2);
        fonts->setCurrentFont(larger);
        dialog->findChild<QPushButton*>("fdFontOk")->click();
    });
    Trigger("miFont");
    // The count is in bytes, 16 to a row, so a smaller count means fewer rows in the same window
    // height.
    EXPECT_LT(form_.State().ViewByteCount, rows);
}

}  // namespace
}  // namespace kova::testing
