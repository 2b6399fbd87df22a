// The hex view inside the real window: redraw, bars, watch, font, overlays
// and shortcuts, offscreen on a simulated target.
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QWheelEvent>

#include <vector>

#include "core/codecs.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"

namespace kova::testing {
namespace {

using namespace kova::target;

// Drives the main window through its actions, bars, lists and wheel, and checks the drawn text
// together with the view state behind it. Most tests add a simulated process, size and show the
// window, then choose the target, because the number of rows depends on the height. Answers for
// dialogs are queued before the command that opens them. Time runs in two ways: the watch tests
// wait in real time for its one-second tick, while the title tests move a simulated clock by hand.
constexpr std::uint32_t kPid = 0x1234;

class HexViewWindowTest : public MainFormTest {
  protected:
    // A target with two readable pages around a no-access one.
    SimulatedProcess& AddTarget() {
        // Each page has its own fill byte, so a row's bytes tell which page they were read from.
        // The pages adjoin, so a view can run from one into the next.
        auto& process = api_.AddProcess(kPid, "target");
        process.AddRegion(0x00400000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 0x11);
        process.AddRegion(0x00401000, 0x1000, PAGE_NOACCESS, MEM_COMMIT, 0x22);
        process.AddRegion(0x00402000, 0x1000, PAGE_READONLY, MEM_COMMIT, 0x33);
        return process;
    }

    void ChooseTarget(std::uint32_t address) {
        // Sets the state directly instead of going through the process list; nothing is drawn
        // until RefreshView, which also rounds the address down to a row once the target opens.
        Form().State().TargetPid = kPid;
        Form().State().ViewAddress = address;
        Form().RefreshView();
    }

    QStringList Rows() {
        QStringList rows = Child<QPlainTextEdit>("mmView")->toPlainText().split('\n');
        // Splitting an empty text gives one empty string, which would count as a row, so it is
        // turned into an empty list.
        if (rows == QStringList{""}) {
            return {};
        }
        return rows;
    }

    void ShowSized(int width, int height) {
        Form().resize(width, height);
        Form().show();
        // Key clicks in these tests go to QApplication::focusWidget(), which is null unless a
        // window of the application is active.
        QApplication::setActiveWindow(&Form());
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
    }
};

TEST_F(HexViewWindowTest, StaysEmptyUntilATargetIsChosen) {
    AddTarget();
    ShowSized(600, 400);
    auto* low = Child<QScrollBar>("sbViewLow");
    low->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(Form().State().ViewAddress, 0x10u) << "the handler still moves the address";
    Child<QScrollBar>("sbViewHigh")->triggerAction(QAbstractSlider::SliderPageStepAdd);
    Form().resize(700, 500);
    QApplication::processEvents();
    Trigger(Form(), "miWatch");
    // Longer than the watch's one second, so at least one tick falls within the wait.
    QTest::qWait(1100);
    EXPECT_TRUE(Rows().isEmpty());
    // Counts attempts to open a process: without a chosen target, neither the bars, the resize nor
    // the watch may try one.
    EXPECT_EQ(api_.TotalOpens(), 0u);
}

TEST_F(HexViewWindowTest, ShowsReadableRowsAroundAnUnreadablePage) {
    AddTarget();
    ShowSized(700, 400);
    // 0x20 bytes before the end of the first page: two readable rows, then the no-access page from
    // row 2 on.
    ChooseTarget(0x00400FE0);
    const QStringList rows = Rows();
    // Must stop the test here, as the rows are indexed below.
    ASSERT_GE(rows.size(), 6);
    // Control bytes show as the replacement byte A5, the yen sign here.
    EXPECT_EQ(rows[0], "00400FE0  11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11  " +
                           QString(16, QChar(0x00A5)) + " ");
    EXPECT_TRUE(rows[0].startsWith("00400FE0  11 11"));
    EXPECT_TRUE(rows[1].startsWith("00400FF0  11 11"));
    EXPECT_EQ(rows[2],
              "00401000  ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **  "
              "**************** ");
    // 8 address digits, 2 spaces, 47 for sixteen pairs with their gaps, 2 spaces, 16 text cells
    // and a closing space make 76.
    EXPECT_EQ(rows[2].size(), 76);
    // Every handle opened for the redraw has been closed again.
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(HexViewWindowTest, RowsFillTheViewAndFollowItsHeight) {
    AddTarget();
    ShowSized(700, 300);
    ChooseTarget(0x00400000);
    const int small = static_cast<int>(Rows().size());
    EXPECT_EQ(small * 16, Form().State().ViewByteCount);
    EXPECT_GT(small, 0);

    // Every row fits the view: the row height is one line of its text.
    auto* view = Child<QPlainTextEdit>("mmView");
    // The end of the document lies in the last row, so its cursor rectangle gives the lowest edge
    // that must still fit.
    QTextCursor end(view->document());
    end.movePosition(QTextCursor::End);
    EXPECT_LE(view->cursorRect(end).bottom(), view->viewport()->height());

    Form().resize(700, 600);
    QApplication::processEvents();
    EXPECT_GT(static_cast<int>(Rows().size()), small);
}

TEST_F(HexViewWindowTest, FontChoiceChangesTheRowCountAndCancelStillRedraws) {
    AddTarget();
    ShowSized(700, 400);
    ChooseTarget(0x00400000);
    const int before = static_cast<int>(Rows().size());

    QFont larger = Form().centralWidget()->font();
    larger.setPixelSize(24);
    // The answer has to be queued first, because the command asks for the font before Trigger
    // returns.
    dialogs_.AnswerFont(FontChoice{larger, Qt::black});
    Trigger(Form(), "miFont");
    const int afterLarger = static_cast<int>(Rows().size());
    EXPECT_LT(afterLarger, before);

    // Cancel: the dialog opens with the last confirmed font, nothing changes
    // but the view is laid out and redrawn (the target's bytes changed).
    api_.FindProcess(kPid)->Poke(0x00400000, std::vector<std::uint8_t>{0xAB});
    dialogs_.AnswerFont(std::nullopt);
    Trigger(Form(), "miFont");
    const auto fonts = dialogs_.CallsOf<FontCall>();
    ASSERT_EQ(fonts.size(), 2u);
    // The second call's initial font shows that the confirmed choice was kept, not the font the
    // window started with.
    EXPECT_EQ(QFontInfo(fonts[1].initial.font).pixelSize(), 24);
    EXPECT_EQ(static_cast<int>(Rows().size()), afterLarger);
    EXPECT_TRUE(Rows()[0].startsWith("00400000  AB 11"));
}

TEST_F(HexViewWindowTest, BarsFollowTheViewAndTakeTheirOwnProposal) {
    AddTarget();
    ShowSized(700, 300);
    // 0x5A7 is rounded down to 0x5A0. The low bar counts rows of 16 bytes, giving 0x5A; the high
    // bar counts blocks of 0x40000 bytes, giving 0.
    ChooseTarget(0x5A7);
    auto* low = Child<QScrollBar>("sbViewLow");
    auto* high = Child<QScrollBar>("sbViewHigh");
    EXPECT_EQ(Form().State().ViewAddress, 0x5A0u);
    EXPECT_EQ(high->value(), 0);
    EXPECT_EQ(low->value(), 0x5A);

    Form().State().ViewAddress = 0;
    Form().RefreshView();
    // triggerAction reports the step even when the bar is already at its end; setting the same
    // value again would emit no change. One row below 0 wraps to 0xFFFFFFF0, whose block is
    // 0xFFFFFFF0 >> 18 = 16383.
    low->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(Form().State().ViewAddress, 0xFFFFFFF0u);
    EXPECT_EQ(low->value(), 0) << "the low bar keeps its clamped proposal";
    EXPECT_EQ(high->value(), 16383);

    // The last row of block 0: the low bar stands at its maximum, 16383, so the step cannot move
    // it and only the high bar goes on to 1.
    Form().State().ViewAddress = 0x0003FFF0;
    Form().RefreshView();
    low->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(Form().State().ViewAddress, 0x00040000u);
    EXPECT_EQ(high->value(), 1);
    EXPECT_EQ(low->value(), 16383);

    // Block 16383 starts at 0xFFFC0000, and the low bar's 16383 rows are the other 0x3FFF0, which
    // together make 0xFFFFFFF0.
    high->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(Form().State().ViewAddress, 0xFFFFFFF0u);
    EXPECT_TRUE(Rows()[0].startsWith("FFFFFFF0"));
}

TEST_F(HexViewWindowTest, WatchRedrawsEverySecondAlsoBehindADialogAndStops) {
    auto& process = AddTarget();
    ShowSized(700, 300);
    ChooseTarget(0x00400000);
    Trigger(Form(), "miWatch");
    EXPECT_TRUE(Form().findChild<QAction*>("miWatch")->isChecked());

    // Changed without a refresh, so the new byte can reach the view only through the watch.
    process.Poke(0x00400000, std::vector<std::uint8_t>{0x5A});
    // While the help notice is open, the watch keeps redrawing behind it.
    dialogs_.WhileOpen([] { QTest::qWait(1300); });
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(Form(), "miHelpMe");
    // Drops the callback so that no later dialog waits again.
    dialogs_.WhileOpen(nullptr);
    EXPECT_TRUE(Rows()[0].startsWith("00400000  5A 11"));

    Trigger(Form(), "miWatch");
    EXPECT_FALSE(Form().findChild<QAction*>("miWatch")->isChecked());
    // Poked after the watch is switched off; earlier, a last tick could still have drawn it.
    process.Poke(0x00400000, std::vector<std::uint8_t>{0x6B});
    QTest::qWait(1300);
    EXPECT_TRUE(Rows()[0].startsWith("00400000  5A 11")) << "no redraw once switched off";
}

TEST_F(HexViewWindowTest, AnEndedTargetLeavesTheLastRows) {
    AddTarget();
    ShowSized(700, 300);
    ChooseTarget(0x00400000);
    const QStringList before = Rows();
    Trigger(Form(), "miWatch");
    api_.RemoveProcess(kPid);
    // Covers a tick that finds the process gone and must leave the rows alone.
    QTest::qWait(1200);
    // An address off a row boundary, so that rounding to 0x00402000 would be noticed.
    Form().State().ViewAddress = 0x00402008;
    Form().RefreshView();
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(Form().State().ViewAddress, 0x00402008u) << "not rounded when the open fails";
}

TEST_F(HexViewWindowTest, ListsCoverTheClientAreaAndActOnTheirSelection) {
    AddTarget();
    ShowSized(640, 480);
    ChooseTarget(0x00400000);
    auto* results = Child<QListWidget>("lbResults");
    auto* processes = Child<QListWidget>("lbProcess");
    // A child's geometry is in its parent's coordinates, so equality with the parent's rect means
    // the list covers it completely.
    EXPECT_EQ(results->geometry(), Form().centralWidget()->rect());
    EXPECT_EQ(processes->geometry(), Form().centralWidget()->rect());

    processes->show();  // another list already shown stays shown
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
    EXPECT_TRUE(results->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), results);
    QTest::keyClick(results, Qt::Key_Down);  // selects "Cancel", which acts at once
    EXPECT_FALSE(results->isVisible());
    EXPECT_TRUE(processes->isVisible());
    EXPECT_EQ(results->currentRow(), 0);

    // Refilling the list, which drops that selection, runs no handler.
    api_.ClearCallLog();
    Trigger(Form(), "miClearResults");
    EXPECT_FALSE(results->isVisible());
    // An empty log means that clearing and refilling made no call to the simulated process API.
    EXPECT_TRUE(api_.CallLog().empty());
}

TEST_F(HexViewWindowTest, EveryShortcutReachesItsCommandWhereverTheFocusIs) {
    ShowSized(640, 480);

    // Count triggers instead of running the commands; an item disabled for
    // what is listed now (Pointer Rescan) is enabled, as it is while its
    // list is there.
    std::map<QAction*, int> triggered;
    for (QAction* action : Form().findChildren<QAction*>()) {
        if (action->shortcut().isEmpty()) {
            continue;
        }
        action->setEnabled(true);
        QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
        QObject::connect(action, &QAction::triggered,
                         [&triggered, action] { ++triggered[action]; });
    }
    auto* view = Child<QPlainTextEdit>("mmView");
    auto* list = Child<QListWidget>("lbRegion");
    list->addItems({"Cancel", "Other"});

    struct Place {
        const char* name;
        QWidget* focus;
    };
    for (const Place& place : {Place{"view", view}, Place{"list", list}}) {
        SCOPED_TRACE(place.name);
        if (place.focus == list) {
            list->show();
        }
        place.focus->setFocus();
        QApplication::processEvents();
        triggered.clear();
        for (QAction* action : Form().findChildren<QAction*>()) {
            if (action->shortcut().isEmpty()) {
                continue;
            }
            const QKeyCombination keys = action->shortcut()[0];
            QTest::keyClick(QApplication::focusWidget(), keys.key(), keys.keyboardModifiers());
            EXPECT_EQ(triggered[action], 1) << action->objectName().toStdString();
        }
        EXPECT_EQ(QApplication::focusWidget(), place.focus);
    }
}

// One wheel movement: the start address, the deltas sent one after another and the address
// expected after the last.
struct WheelCase {
    const char* name;
    std::uint32_t from;
    std::vector<int> notches;  // angle deltas, 120 a notch, positive away from the user
    std::uint32_t expected;
};

// The wheel takes three line steps of the low bar a notch: across a block
// boundary and around the address space, as the bar's arrows do.
TEST_F(HexViewWindowTest, TheWheelMovesThreeRowsANotchAcrossBlocks) {
    AddTarget();
    ShowSized(600, 400);
    // A notch is 3 rows, 0x30 bytes: 0x0003FFE0 + 0x30 = 0x00040010, and 0 - 0x30 wraps to
    // 0xFFFFFFD0. A row takes 40 of the 120 units, so the two deltas of -20 must add up to the
    // third row. Each case totals whole notches, which leaves no remainder for the next one.
    const WheelCase cases[] = {
        {"down across a block", 0x0003FFE0, {-120}, 0x00040010},
        {"up across a block", 0x00040010, {120}, 0x0003FFE0},
        {"up past the first row", 0x00000000, {120}, 0xFFFFFFD0},
        {"two notches", 0x00400000, {-120, -120}, 0x00400060},
        {"a fine wheel adds up to rows", 0x00400000, {-40, -40, -20, -20}, 0x00400030},
    };
    auto* viewport = Child<QPlainTextEdit>("mmView")->viewport();
    for (const WheelCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChooseTarget(c.from);
        for (const int delta : c.notches) {
            const QPointF at(50, 50);
            QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &wheel);
        }
        EXPECT_EQ(Form().State().ViewAddress, c.expected)
            << ValueToHex(Form().State().ViewAddress, 8);
        // Shifting by 18 gives the block of 0x40000 bytes: 0x00040010 is in block 1, 0xFFFFFFD0 in
        // block 16383.
        EXPECT_EQ(Child<QScrollBar>("sbViewHigh")->value(), static_cast<int>(c.expected >> 18));
    }
}

// Titles that follow each other faster than the title bar is updated: the
// first shows, the others wait out the interval, and the last always shows
// once it is over.
TEST_F(HexViewWindowTest, TheLastOfManyQuickTitlesAlwaysShows) {
    ShowSized(400, 300);
    auto* held = Child<QTimer>("tmTitle");
    title_.Set("00400000");
    EXPECT_EQ(Form().windowTitle(), "00400000");
    EXPECT_FALSE(held->isActive());
    clock_.Advance(std::chrono::milliseconds(40));
    // 255 titles in a row with the clock standing still, 40 ms after the first one showed.
    for (std::uint32_t address = 0x00401000; address < 0x00500000; address += 0x1000) {
        title_.Set(ValueToHex(address, 8));
    }
    title_.Set("7FFE0000");
    EXPECT_EQ(Form().windowTitle(), "00400000") << "within the interval";
    ASSERT_TRUE(held->isActive());
    // 40 ms of a 100 ms interval have passed, which leaves 60.
    EXPECT_EQ(held->interval(), 60) << "started for what is left of the interval";

    // The interval is over when the held title's timer fires.
    clock_.Advance(std::chrono::milliseconds(60));
    // Emits the timer's signal directly: the interval is measured on the simulated clock, so there
    // is no need to wait in real time.
    ASSERT_TRUE(QMetaObject::invokeMethod(held, "timeout"));
    EXPECT_EQ(Form().windowTitle(), "7FFE0000");
    EXPECT_FALSE(held->isActive());

    // A title once the interval is over shows at once.
    clock_.Advance(std::chrono::milliseconds(100));
    title_.Set("7FFE1000");
    EXPECT_EQ(Form().windowTitle(), "7FFE1000");
}

TEST_F(HexViewWindowTest, TheApplicationTitleShowsInTheTitleBarWhileItDiffers) {
    AddTarget();
    ShowSized(400, 300);
    Trigger(Form(), "miOpenProcess");
    Child<QListWidget>("lbProcess")->setCurrentRow(1);  // the target
    ASSERT_EQ(Form().windowTitle(), "KOVA target");
    title_.Set("7FFE0000");
    EXPECT_EQ(Form().windowTitle(), "7FFE0000");
    title_.Set("KOVA");
    // The application's own title brings back the form with the target's name, and at once,
    // although the test has not advanced the clock since the last title.
    EXPECT_EQ(Form().windowTitle(), "KOVA target");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    title_.Set("00400000");
    Trigger(Form(), "miHelpMe");
    // The notice takes the title last set as its caption, not the form with the target's name.
    EXPECT_EQ(dialogs_.CallsOf<NoticeCall>().back().caption, "00400000");
}

}  // namespace
}  // namespace kova::testing
