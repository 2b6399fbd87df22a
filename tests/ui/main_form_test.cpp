// The main window's start-up, shut-down, menu and small commands, driven
// offscreen on a simulated system.
#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

#include "tests/support/main_form_fixture.h"
#include "ui/hold_commands.h"
#include "ui/window_size.h"

namespace kova::testing {
namespace {

using namespace kova::target;

TEST_F(MainFormTest, StartsInTheDocumentedState) {
    api_.SetSystemBounds(0x00010000, 0x7FFEFFFF);
    TMainForm& form = Form();
    const ProgramState& s = form.State();
    EXPECT_EQ(s.TargetPid, 0u);
    EXPECT_EQ(s.ViewAddress, 0u);
    EXPECT_EQ(s.MinAppAddress(), 0x00010000u);
    EXPECT_EQ(s.MaxAppAddress(), 0x7FFEFFFFu);
    EXPECT_NE(s.Pattern, nullptr);
    EXPECT_EQ(s.PatternLength, 0);
    EXPECT_FALSE(s.WatchBusy);

    EXPECT_EQ(form.windowTitle(), "KOVA");
    EXPECT_EQ(title_.Get(), "KOVA");
    EXPECT_EQ(form.RangeText(), "00010000-7FFEFFFF(7FFE0000)");

    auto* results = Child<QListWidget>("lbResults");
    ASSERT_EQ(results->count(), 1);
    EXPECT_EQ(results->item(0)->text(), "Cancel");
    for (const char* list : {"lbProcess", "lbRegion", "lbResults", "lbHeldNumbers"}) {
        EXPECT_TRUE(Child<QListWidget>(list)->isHidden()) << list;
    }
    EXPECT_FALSE(Child<QTimer>("tmWatch")->isActive());
    EXPECT_EQ(Child<QTimer>("tmWatch")->interval(), 1000);
    EXPECT_FALSE(Child<HoldCommands>("holds")->Holding()) << "nothing held";
    // Nothing checked but the number type that a start offers.
    for (QAction* action : form.findChildren<QAction*>()) {
        EXPECT_EQ(action->isChecked(), action->objectName() == "miBytes4")
            << action->objectName().toStdString();
    }
    EXPECT_TRUE(Child<QPlainTextEdit>("mmView")->toPlainText().isEmpty());
    EXPECT_TRUE(Child<QLabel>("lbCheck")->isHidden());
    EXPECT_TRUE(dialogs_.Calls().empty());
}

// Whether the system lists its processes is asked once, at start-up: Open
// Process then takes the list, or tries ids when there is none.
TEST_F(MainFormTest, UsesTheProcessSnapshotWhenTheSystemHasOne) {
    api_.AddProcess(0x20, "listed");
    Form().findChild<QAction*>("miOpenProcess")->trigger();
    // One process was added, and the list has one row more than that.
    EXPECT_EQ(Child<QListWidget>("lbProcess")->count(), 2);
    EXPECT_EQ(api_.TotalOpens(), 0u) << "a listed process is not opened to be named";
}

TEST_F(MainFormTest, TriesIdsWhenTheSystemLacksIt) {
    // Must precede Form(), because the window asks for the snapshot at start-up and does not ask
    // again when the menu item is chosen.
    api_.SetSnapshot(SimulatedProcessApi::Snapshot::Missing);
    api_.AddProcess(0x20, "found");
    Form().findChild<QAction*>("miOpenProcess")->trigger();
    EXPECT_EQ(Child<QListWidget>("lbProcess")->count(), 2);
    EXPECT_EQ(api_.TotalOpens(), 1u) << "each id that opens is opened to look for its name";
}

// One expected menu item. A submenu such as miPriority occurs twice in the table: as an item of
// miSettings, and as the menu that its own entries name.
struct MenuEntry {
    // Object name of the QMenu that must contain the item directly.
    const char* menu;
    const char* name;
    // An empty caption marks a separator; a null one marks an item whose text depends on the
    // current range and is not compared.
    const char* caption;
    // Read by QKeySequence; an empty string gives the empty sequence, so the item must then have
    // no shortcut.
    const char* shortcut;
};

// The whole menu, in order.
constexpr MenuEntry kMenu[] = {
    {"miFile", "miOpenProcess", "Open Process", "Ctrl+O"},
    {"miFile", "miOpenProcessNT", "Open Process NT", "Ctrl+N"},
    {"miFile", "miBar1", "", ""},
    {"miFile", "miLoadFromFile", "Load From File", "Ctrl+L"},
    {"miFile", "miSaveToFile", "Save To File", "Ctrl+S"},
    {"miFile", "miOpenAddressList", "Open Address List", "Ctrl+Shift+O"},
    {"miFile", "miSaveAddressList", "Save Address List", "Ctrl+Shift+S"},
    {"miFile", "miBar2", "", ""},
    {"miFile", "miQuit", "Quit", "Ctrl+Q"},
    {"miEdit", "miEditHex", "Edit Hex", "Ctrl+E"},
    {"miEdit", "miEditString", "Edit String", "Ctrl+T"},
    {"miEdit", "miEditNumber", "Edit Number", "Ctrl+U"},
    {"miEdit", "miHoldNumber", "Hold Number", "Ctrl+K"},
    {"miEdit", "miHeldNumbers", "Held Numbers", "Ctrl+G"},
    {"miEdit", "miAddAddress", "Add Address", "Ctrl+M"},
    {"miSearch", "miJump", "Jump", "Ctrl+J"},
    {"miSearch", "miBar3", "", ""},
    {"miSearch", "miSearchHex", "Search Hex", "F1"},
    {"miSearch", "miSearchString", "Search String", "F2"},
    {"miSearch", "miSearchNext", "Search Next", "F3"},
    {"miSearch", "miBar4", "", ""},
    {"miSearch", "miClearResults", "Clear Result(s)", "F5"},
    {"miSearch", "miShowResults", "Show Result(s)", "F6"},
    {"miSearch", "miRangeSearchHex", "Range Search Hex", "F7"},
    {"miSearch", "miRangeSearchString", "Range Search String", "F8"},
    {"miSearch", "miRangeSearchNumber", "Range Search Number", "F9"},
    {"miSearch", "miUndoResults", "Undo Result(s)", "Ctrl+Z"},
    {"miSearch", "miPointerScan", "Pointer Scan", "Ctrl+P"},
    {"miSearch", "miPointerRescan", "Pointer Rescan", "Ctrl+Shift+P"},
    {"miSearch", "miFindWhatWrites", "Find What Writes", "Ctrl+Shift+W"},
    {"miSearch", "miFindWhatAccesses", "Find What Accesses", "Ctrl+Shift+A"},
    {"miSearch", "miFoundInstructions", "Found Instructions", "Ctrl+Shift+I"},
    {"miSearch", "miStopFinding", "Stop Finding", "Ctrl+Shift+X"},
    {"miSettings", "miFont", "Font", "Ctrl+F"},
    {"miSettings", "miPriority", "Priority", ""},
    {"miSettings", "miRange", "Range", ""},
    {"miSettings", "miWatch", "Watch", "Ctrl+W"},
    {"miSettings", "mi64BitView", "64-bit View", "Ctrl+D"},
    {"miSettings", "miAddressList", "Address List", "Ctrl+B"},
    {"miSettings", "miNumber", "Number", ""},
    {"miPriority", "miNormal", "Normal", ""},
    {"miPriority", "miIdle", "Idle", ""},
    {"miPriority", "miHigh", "High", ""},
    {"miPriority", "miRealtime", "Realtime", ""},
    {"miRange", "miInitialize", "Initialize", "Ctrl+I"},
    {"miRange", "miFromTo", nullptr, "Ctrl+R"},  // caption: the range
    {"miNumber", "miByte1", "1 Byte", "Ctrl+1"},
    {"miNumber", "miBytes2", "2 Bytes", "Ctrl+2"},
    {"miNumber", "miBytes4", "4 Bytes", "Ctrl+4"},
    {"miNumber", "miBytes8", "8 Bytes", "Ctrl+8"},
    {"miNumber", "miFloat", "Float", "Ctrl+Shift+F"},
    {"miNumber", "miDouble", "Double", "Ctrl+Shift+D"},
    {"miNumber", "miBar6", "", ""},
    {"miNumber", "miUnsigned", "Unsigned", ""},
    {"miNumber", "miBigEndian", "Big Endian", ""},
    {"miNumber", "miEveryByte", "Every Byte", ""},
    {"miHelp", "miHelpMe", "Help", "Ctrl+H"},
    {"miHelp", "miBar5", "", ""},
    {"miHelp", "miAbout", "About", "Ctrl+A"},
};

// Works in three passes: the menu bar's own entries, then each table row against its item, and
// last the order within each menu. An item that is added, dropped or moved without a change to
// kMenu fails here.
TEST_F(MainFormTest, MenuHasEveryItemWithItsCaptionAndShortcutInOrder) {
    TMainForm& form = Form();
    QStringList bar;
    for (QAction* top : form.menuBar()->actions()) {
        bar << top->objectName() + "=" + top->text();
    }
    EXPECT_EQ(bar.join(","),
              "miFile=File,miEdit=Edit,miSearch=Search,miSettings=Settings,"
              "miHelp=Help");

    // Filled while the table is walked, so each list has the table's order and can be compared
    // with the menu's actions as a whole.
    std::map<QString, QStringList> seen;  // menu -> item names in order
    for (const MenuEntry& e : kMenu) {
        SCOPED_TRACE(e.name);
        // The type argument matters: a submenu and the action that opens it share one object name.
        auto* menu = form.findChild<QMenu*>(e.menu);
        ASSERT_NE(menu, nullptr);
        QAction* item = nullptr;
        // Searches this menu's actions rather than the whole form, so an item placed in the wrong
        // menu is not found.
        for (QAction* a : menu->actions()) {
            if (a->objectName() == e.name) {
                item = a;
            }
        }
        ASSERT_NE(item, nullptr);
        if (e.caption != nullptr) {
            EXPECT_EQ(item->text().toStdString(), item->isSeparator() ? "" : e.caption);
        }
        // A null caption is replaced by "x", because std::string cannot be built from null; any
        // non-empty text will do, as it says that the item is no separator.
        EXPECT_EQ(item->isSeparator(), std::string(e.caption ? e.caption : "x").empty());
        EXPECT_EQ(item->shortcut(), QKeySequence(e.shortcut));
        seen[e.menu] << e.name;
    }
    for (const auto& [menuName, names] : seen) {
        QStringList actual;
        for (QAction* a : form.findChild<QMenu*>(menuName)->actions()) {
            actual << a->objectName();
        }
        EXPECT_EQ(actual, names) << menuName.toStdString();
    }
}

// Quit has to be triggered from inside the running loop, since a quit request made before exec()
// would not end it; the timer sees to that. The pattern must be gone as soon as the first trigger
// returns, so the close and the second Quit that follow meet a form already shut down.
TEST_F(MainFormTest, QuitReleasesThePatternOnceAndEndsTheLoopWithZero) {
    TMainForm& form = Form();
    auto* quit = form.findChild<QAction*>("miQuit");
    // A second shut-down already queued behind the first, as when Quit is
    // chosen twice in a row or the window is closed right after.
    QTimer::singleShot(0, [&] {
        quit->trigger();
        EXPECT_EQ(form.State().Pattern, nullptr);
        form.close();
        quit->trigger();
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(form.State().Pattern, nullptr);
    EXPECT_EQ(form.State().PatternLength, 0);
    EXPECT_TRUE(form.State().PatternBytes().empty());
    // ReleasePattern reports whether there was something to release, so false here shows that the
    // shut-down had already done it.
    EXPECT_FALSE(form.State().ReleasePattern()) << "released twice";
}

// The same end is reached without the Quit item: closing the window must by itself end the loop
// with 0 and release the pattern.
TEST_F(MainFormTest, ClosingTheWindowShutsDown) {
    TMainForm& form = Form();
    form.show();
    QTimer::singleShot(0, [&] { form.close(); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(form.State().Pattern, nullptr);
}

// The steps begin with Idle and come to Normal last, so Normal is reached by a change from another
// class and not merely found in place at the start.
TEST_F(MainFormTest, PriorityItemsSetTheClassAndCarryTheOnlyCheckMark) {
    TMainForm& form = Form();
    struct Step {
        const char* item;
        std::uint32_t priorityClass;
    };
    const Step steps[] = {{"miIdle", IDLE_PRIORITY_CLASS},
                          {"miHigh", HIGH_PRIORITY_CLASS},
                          {"miHigh", HIGH_PRIORITY_CLASS},  // again: stays checked
                          {"miRealtime", REALTIME_PRIORITY_CLASS},
                          {"miNormal", NORMAL_PRIORITY_CLASS}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.item);
        form.findChild<QAction*>(step.item)->trigger();
        EXPECT_EQ(api_.LastPriorityClass(), step.priorityClass);
        // After each step the marks of the four items are compared, so a mark left behind on the
        // previous item fails as well as one missing from the new item.
        for (const char* name : {"miNormal", "miIdle", "miHigh", "miRealtime"}) {
            EXPECT_EQ(form.findChild<QAction*>(name)->isChecked(), std::string(name) == step.item)
                << name;
        }
    }
}

TEST_F(MainFormTest, NumberTypesCarryTheOnlyCheckMarkAndTheChecksToggle) {
    TMainForm& form = Form();
    const char* const types[] = {"miByte1",  "miBytes2", "miBytes4",
                                 "miBytes8", "miFloat",  "miDouble"};
    // Joins the names of the checked types without a gap. Equality with a single name therefore
    // proves that exactly one is checked: two marks would give something like "miByte1miBytes4",
    // and none an empty string.
    auto checkedType = [&] {
        std::string checked;
        for (const char* name : types) {
            checked += form.findChild<QAction*>(name)->isChecked() ? name : "";
        }
        return checked;
    };
    EXPECT_EQ(checkedType(), "miBytes4");
    EXPECT_EQ(form.State().Number, NumberFormat{});
    // The line before compares with a default NumberFormat and would follow a changed default;
    // this one pins the type to four bytes.
    EXPECT_EQ(form.State().Number.type, NumberType::Byte4);
    for (const char* check : {"miUnsigned", "miBigEndian", "miEveryByte"}) {
        EXPECT_TRUE(form.findChild<QAction*>(check)->isCheckable()) << check;
        EXPECT_FALSE(form.findChild<QAction*>(check)->isChecked()) << check;
    }
    EXPECT_FALSE(form.State().EveryByte);

    struct Step {
        const char* item;
        NumberType type;
    };
    // miByte1 is chosen twice in a row, because a plain checkable action would lose its mark at
    // the second trigger. The steps end on miBytes4, which the last check of the test relies on.
    const Step steps[] = {{"miFloat", NumberType::Float},  {"miByte1", NumberType::Byte1},
                          {"miByte1", NumberType::Byte1},  {"miDouble", NumberType::Double},
                          {"miBytes8", NumberType::Byte8}, {"miBytes2", NumberType::Byte2},
                          {"miBytes4", NumberType::Byte4}};
    for (const Step& step : steps) {
        form.findChild<QAction*>(step.item)->trigger();
        EXPECT_EQ(checkedType(), step.item);
        EXPECT_EQ(form.State().Number.type, step.type) << step.item;
    }

    // Unlike the types, these three toggle independently: the first trigger sets a flag and the
    // second clears it, while the other two keep their values. Unsigned and Big Endian belong to
    // the number format, Every Byte to the form's state.
    form.findChild<QAction*>("miUnsigned")->trigger();
    EXPECT_TRUE(form.State().Number.isUnsigned);
    EXPECT_FALSE(form.State().Number.bigEndian);
    form.findChild<QAction*>("miBigEndian")->trigger();
    form.findChild<QAction*>("miEveryByte")->trigger();
    EXPECT_TRUE(form.State().Number.bigEndian);
    EXPECT_TRUE(form.State().EveryByte);
    form.findChild<QAction*>("miUnsigned")->trigger();
    EXPECT_FALSE(form.State().Number.isUnsigned);
    EXPECT_TRUE(form.findChild<QAction*>("miBigEndian")->isChecked());
    EXPECT_EQ(checkedType(), "miBytes4") << "the checks leave the type alone";
}

TEST_F(MainFormTest, ARefusedPriorityStillMovesTheCheckMark) {
    api_.SetRefusePriority(true);
    TMainForm& form = Form();
    form.findChild<QAction*>("miHigh")->trigger();
    EXPECT_TRUE(form.findChild<QAction*>("miHigh")->isChecked());
    // The optional is still empty, so no class was recorded although the mark moved: the mark
    // follows the choice, not the outcome of the call.
    EXPECT_FALSE(api_.LastPriorityClass().has_value());
}

TEST_F(MainFormTest, HelpAndAboutShowTheirNotices) {
    TMainForm& form = Form();
    // One answer is scripted for each of the two notices before either is opened.
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    form.findChild<QAction*>("miHelpMe")->trigger();
    form.findChild<QAction*>("miAbout")->trigger();

    const auto notices = dialogs_.CallsOf<NoticeCall>();
    ASSERT_EQ(notices.size(), 2u);
    // rfind with position 0 tests for a prefix, so the rest of the help text may change without
    // breaking this test.
    EXPECT_EQ(notices[0].message.rfind("Help me, please!\n\nA process that maps anything", 0), 0u)
        << notices[0].message;
    EXPECT_EQ(notices[0].buttons, NoticeButtons::Ok);
    EXPECT_EQ(notices[0].caption, "KOVA");

    const std::string& about = notices[1].message;
    EXPECT_EQ(about.rfind("Title: KOVA\nVersion: 0.1.1\n", 0), 0u) << about;
    // Three line feeds and none at the end make four lines, of which the prefix above fixes the
    // first two.
    EXPECT_EQ(std::count(about.begin(), about.end(), '\n'), 3);
    EXPECT_EQ(about.find('\r'), std::string::npos);
    EXPECT_NE(about.back(), '\n');
    EXPECT_EQ(notices[1].buttons, NoticeButtons::Ok);
}

TEST_F(MainFormTest, InitializeRestoresTheWholeApplicationRange) {
    api_.SetSystemBounds(0x00001000, 0xFFFFDFFF);
    TMainForm& form = Form();
    auto* fromTo = form.findChild<QAction*>("miFromTo");
    // Writing a caption straight onto the item stands in for a narrowed range, so that Initialize
    // has something to replace.
    fromTo->setText("00001000-00001FFF(00001000)");
    form.findChild<QAction*>("miInitialize")->trigger();
    // FFFFDFFF - 00001000 + 1 = FFFFD000, the size in brackets.
    EXPECT_EQ(form.RangeText(), "00001000-FFFFDFFF(FFFFD000)");
    // Three numbers of eight digits, a hyphen and two brackets: 24 + 3 = 27.
    EXPECT_EQ(form.RangeText().size(), 27u);
}

// One call of InitialWindowSize: the screen area it is given, the smallest useful window and the
// size it must return.
struct StartingSizeCase {
    const char* name;
    QSize available;
    QSize minimum;
    QSize expected;
};

// The order of the limits matters: two thirds is raised to the minimum first and cut to the screen
// last. On the 600 by 40 screen two thirds is 400 by 26, the minimum makes it 650 by 60, and the
// screen brings it back to 600 by 40. Width and height are treated separately, so the 800 by 600
// screen gets the minimum width of 650 but keeps its two thirds height of 400.
TEST(InitialWindowSizeTest, TwoThirdsOfTheScreenWithinTheRowAndTheScreen) {
    const StartingSizeCase cases[] = {
        {"a usual screen", {1920, 1050}, {650, 60}, {1280, 700}},
        {"two thirds rounds down", {1000, 700}, {650, 60}, {666, 466}},
        {"a small screen still gets one whole row", {800, 600}, {650, 60}, {650, 400}},
        {"a screen narrower than a row is the limit", {600, 40}, {650, 60}, {600, 40}},
    };
    for (const StartingSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InitialWindowSize(c.available, c.minimum), c.expected);
    }
}

// The window itself: two thirds of the screen it opens on, which shows
// whole rows of the dump in the font it starts with.
TEST_F(MainFormTest, StartsAtTwoThirdsOfTheScreenWithWholeRowsShown) {
    // The region holds 4096 rows of 16 bytes, so the window's height and not the end of the memory
    // limits what is shown.
    api_.AddProcess(0x20, "p").AddRegion(0x00400000, 0x10000, PAGE_READWRITE);
    TMainForm& form = Form();
    const QSize available = form.screen()->availableGeometry().size();
    // The offscreen screen is narrow enough that a whole row sets the width.
    const QFontMetrics font(form.centralWidget()->font());
    // A row of the dump is 76 cells wide, measured here in the form's starting font; the rest is a
    // fixed allowance in pixels.
    const int rowAndBars = font.horizontalAdvance(QString(76, '0')) + 6 + 2 * 16;
    // Multiplying before dividing keeps the integer arithmetic right, as 2 / 3 alone would be 0.
    EXPECT_EQ(form.size(),
              QSize(std::max(available.width() * 2 / 3, rowAndBars), available.height() * 2 / 3));
    form.show();
    form.State().TargetPid = 0x20;
    form.State().ViewAddress = 0x00400000;
    form.RefreshView();
    auto* view = Child<QPlainTextEdit>("mmView");
    // Read after RefreshView; at 16 bytes a row, the 20 rows asked for below need a count of at
    // least 320.
    const int rows = form.State().ViewByteCount / 16;
    EXPECT_GE(rows, 20) << "a dozen rows is not a dump";
    EXPECT_EQ(view->document()->blockCount(), rows);
    const QFontMetrics metrics(view->font());
    // Measures the text really shown, in the view's own font, against the viewport, which leaves
    // out frame and scroll bars.
    EXPECT_GE(view->viewport()->width(),
              metrics.horizontalAdvance(view->document()->firstBlock().text()))
        << "a whole row fits across";
}

}  // namespace
}  // namespace kova::testing
