// Choosing a target, jumping to its regions and setting the search range,
// through the window's commands: on a simulated system and on the demo
// target.
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>

#include <fstream>
#include <sstream>

#include "core/codecs.h"
#include "target/linux_process_api.h"
#include "target/process_list.h"
#include "tests/support/child_process.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "tools/demo_layout.h"

namespace kova::testing {
namespace {

using namespace kova::target;

// Runs the main form's menu commands and checks what its lists, memory view, range text and state
// show afterwards. A test fills the simulated api_ with processes and regions, triggers a menu
// item that fills a list, then picks a row, and the pick itself carries out the choice. Prompts
// take their answers from a script, so an answer must be queued before the step that asks for it.
// Later fixtures build on this one: one removes the process snapshot, one starts with a target
// already chosen. DemoWindowTest repeats the main path on a real child process.
class TargetWindowTest : public MainFormTest {
  protected:
    // The testing:: prefix is needed: inside the class the plain name finds this member, which
    // hides the two-argument function.
    void Trigger(const char* item) { testing::Trigger(Form(), item); }
    QStringList Items(const char* list) { return testing::Items(Child<QListWidget>(list)); }

    // Picks item index of a shown list as a click would.
    void Choose(const char* list, int index) {
        // Qt signals a row change only when the row differs from the current one, so picking the
        // row that is already current would choose nothing.
        auto* widget = Child<QListWidget>(list);
        // A failed ASSERT leaves only Choose, not the calling test, which runs on with nothing
        // chosen.
        ASSERT_TRUE(widget->isVisible()) << list;
        widget->setCurrentRow(index);
    }

    QString FirstRow() {
        return Child<QPlainTextEdit>("mmView")->toPlainText().section('\n', 0, 0);
    }

    void SetUp() override {
        // These bounds give the starting range seen in the range tests: 7FFEFFFF - 00010000 + 1 =
        // 7FFE0000, shown as 00010000-7FFEFFFF(7FFE0000).
        api_.SetSystemBounds(0x00010000, 0x7FFEFFFF);
        Form().resize(700, 300);
        Form().show();
    }
};

// The processes are added as 30, 4, 2000 but expected as 4, 30, 2000, so the order is by id and
// not by insertion. An empty name still leaves the blank after the id.
TEST_F(TargetWindowTest, OpenProcessListsTheSnapshotInItsOrder) {
    api_.AddProcess(0x30, "shell");
    api_.AddProcess(0x4, "init");
    api_.AddProcess(0x2000, "");
    // Drops the calls made so far, so that the loop below sees only those of the command.
    api_.ClearCallLog();
    Trigger("miOpenProcess");
    EXPECT_EQ(Items("lbProcess"),
              (QStringList{"Cancel", "00000004 init", "00000030 shell", "00002000 "}));
    EXPECT_TRUE(Child<QListWidget>("lbProcess")->isVisible());
    for (const std::string& call : api_.CallLog()) {
        // rfind with position 0 can match only at the start, so it returns 0 exactly when the
        // logged call begins with OpenProcess.
        EXPECT_NE(call.rfind("OpenProcess", 0), 0u) << "the snapshot needs no opens: " << call;
    }
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

class NoSnapshotTest : public TargetWindowTest {
  protected:
    void SetUp() override {
        // Set before the base SetUp, which is where this fixture first uses the form.
        api_.SetSnapshot(SimulatedProcessApi::Snapshot::Missing);
        TargetWindowTest::SetUp();
    }
};

// Without a snapshot the ids are probed: FFF is still listed and 1000 is not. The entry reads
// System(id) although the process was added as "last".
TEST_F(NoSnapshotTest, OpenProcessTriesIdsUpToFff) {
    api_.AddProcess(0xFFF, "last").AddRegion(0x00132000, 0x1000, PAGE_READWRITE);
    api_.AddProcess(0x1000, "beyond");
    Trigger("miOpenProcess");
    EXPECT_EQ(Items("lbProcess"), (QStringList{"Cancel", "00000FFF System(00000FFF)"}));
}

// What is typed as the maximum id, and the whole list expected from it, Cancel included.
struct MaxIdCase {
    const char* typed;
    QStringList listed;
};

TEST_F(TargetWindowTest, OpenProcessNtScansUpToTheTypedMaximum) {
    // The ids sit in pairs on either side of two limits: 1FF and 200 for the fallback, FFF and
    // 1000 for the typed FFF. Empty or non-hex input falls back to a limit that takes in 1FF but
    // not 200, while a typed 0 counts as a number and leaves only Cancel.
    for (std::uint32_t pid : {0x1FFu, 0x200u, 0xFFFu, 0x1000u}) {
        api_.AddProcess(pid, "p");
    }
    const MaxIdCase cases[] = {
        {"FFF",
         {"Cancel", "000001FF System(000001FF)", "00000200 System(00000200)",
          "00000FFF System(00000FFF)"}},
        {"", {"Cancel", "000001FF System(000001FF)"}},
        {"xyz", {"Cancel", "000001FF System(000001FF)"}},
        {"0", {"Cancel"}},
    };
    for (const MaxIdCase& c : cases) {
        SCOPED_TRACE(c.typed);
        // Queued first, because the prompt opens and takes its answer while the command runs.
        dialogs_.AnswerQuery(c.typed);
        Trigger("miOpenProcessNT");
        EXPECT_EQ(Items("lbProcess"), c.listed);
    }
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    EXPECT_EQ(prompts[0].caption, "Open Process NT");
    EXPECT_EQ(prompts[0].prompt, "Input Max Process ID");
    EXPECT_EQ(prompts[0].text, "FFF");
}

TEST_F(TargetWindowTest, CancellingOpenProcessNtChangesNothing) {
    api_.AddProcess(0x10, "p");
    Trigger("miOpenProcess");
    Choose("lbProcess", 1);
    const QStringList before = Items("lbProcess");
    // Added after the list was filled, so a scan made in spite of the Cancel would show up as an
    // extra entry.
    api_.AddProcess(0x11, "q");
    dialogs_.CancelQuery();
    Trigger("miOpenProcessNT");
    EXPECT_EQ(Items("lbProcess"), before);
    EXPECT_FALSE(Child<QListWidget>("lbProcess")->isVisible());
    EXPECT_EQ(Form().State().TargetPid, 0x10u);
}

TEST_F(TargetWindowTest, ChoosingAProcessMakesItTheTargetAndShowsItsMemory) {
    api_.AddProcess(0x10, "other");
    api_.AddProcess(0x20, "game.exe")
        .AddRegion(0x00010000, 0x1000, PAGE_READONLY, MEM_COMMIT, 0x41);
    // Moved away from the start, so that the jump to the lowest application address, 00010000, can
    // be seen when the process is chosen.
    Form().State().ViewAddress = 0x5000;
    Trigger("miOpenProcess");
    // Row 0 is Cancel and ids ascend, so row 2 is process 20.
    Choose("lbProcess", 2);
    EXPECT_EQ(Form().State().TargetPid, 0x20u);
    EXPECT_EQ(Form().windowTitle(), "KOVA game.exe");
    EXPECT_EQ(title_.Get(), "KOVA") << "the application title stays";
    EXPECT_EQ(Form().State().ViewAddress, 0x00010000u);
    EXPECT_TRUE(FirstRow().startsWith("00010000  41 41"));
    EXPECT_FALSE(Child<QListWidget>("lbProcess")->isVisible());
}

TEST_F(TargetWindowTest, ChoosingCancelKeepsTheTargetButRedrawsAndHides) {
    auto& process = api_.AddProcess(0x20, "game");
    process.AddRegion(0x00010000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 0x41);
    Trigger("miOpenProcess");
    Choose("lbProcess", 1);
    Form().State().ViewAddress = 0x00010010;
    // Changed behind the window after the first drawing: 99 can appear in the first row only if
    // memory is read again.
    process.Poke(0x00010010, std::vector<std::uint8_t>{0x99});
    Trigger("miOpenProcess");
    Choose("lbProcess", 0);
    EXPECT_EQ(Form().State().TargetPid, 0x20u);
    EXPECT_EQ(Form().windowTitle(), "KOVA game");
    EXPECT_TRUE(FirstRow().startsWith("00010010  99 41")) << "redrawn";
    EXPECT_FALSE(Child<QListWidget>("lbProcess")->isVisible());
}

TEST_F(TargetWindowTest, AnEmptyNameGivesTheCaptionKovaAndABlank) {
    api_.AddProcess(0x20, "");
    Trigger("miOpenProcess");
    Choose("lbProcess", 1);
    EXPECT_EQ(Form().windowTitle(), "KOVA ");
}

class JumpTest : public TargetWindowTest {
  protected:
    // Of the five regions two belong in the Jump list. The others each break one rule: no access,
    // reserved but not committed, or ending at the highest application address (7FFEF000 + 1000 -
    // 1 = 7FFEFFFF). The process is chosen here because Jump lists nothing without a target.
    void SetUp() override {
        TargetWindowTest::SetUp();
        auto& process = api_.AddProcess(0x20, "game");
        process.AddRegion(0x00400000, 0x10000, PAGE_READONLY, MEM_COMMIT, 0x11);
        process.AddRegion(0x00410000, 0x1000, PAGE_NOACCESS);
        process.AddRegion(0x00500000, 0x2000, PAGE_READONLY | PAGE_GUARD);
        process.AddRegion(0x00600000, 0x1000, PAGE_READWRITE, MEM_RESERVE);
        process.AddRegion(0x7FFEF000, 0x1000, PAGE_READWRITE);  // ends at MaxAppAddress
        Trigger("miOpenProcess");
        Choose("lbProcess", 1);
    }
};

// A guard page counts as accessible, so 00500000 is listed. The handle count shows that whatever
// the command opened is closed again.
TEST_F(JumpTest, ListsCommittedAccessibleRegionsBelowTheTop) {
    Trigger("miJump");
    EXPECT_EQ(Items("lbRegion"), (QStringList{"Cancel", "Other", "00400000-0040FFFF(00010000)",
                                              "00500000-00501FFF(00002000)"}));
    EXPECT_TRUE(Child<QListWidget>("lbRegion")->isVisible());
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(JumpTest, ChoosingARegionSetsTheViewAndTheRange) {
    Trigger("miJump");
    // Cancel and Other take rows 0 and 1, so regions start at row 2.
    Choose("lbRegion", 2);
    EXPECT_EQ(Form().State().ViewAddress, 0x00400000u);
    EXPECT_EQ(Form().RangeText(), "00400000-0040FFFF(00010000)");
    EXPECT_TRUE(FirstRow().startsWith("00400000  11 11"));
    EXPECT_FALSE(Child<QListWidget>("lbRegion")->isVisible());
}

// One answer to the address prompt and the view address expected after it; typed is not used when
// ok is false.
struct OtherCase {
    const char* name;
    bool ok;
    const char* typed;
    std::uint32_t view;
};

// The address is rounded down to its row of sixteen: 40001F gives 00400010, and 12345 gives
// 00012340. Empty and non-hex input end at the lowest application address, 00010000. The cases
// share one window, so their order matters: the cancelled one expects the 00400010 left by the
// case before it.
TEST_F(JumpTest, OtherAsksForAnAddress) {
    const OtherCase cases[] = {
        {"an address", true, "40001F", 0x00400010}, {"cancel", false, "", 0x00400010},
        {"12345", true, "12345", 0x00012340},       {"empty", true, "", 0x00010000},
        {"not hex", true, "zz", 0x00010000},
    };
    for (const OtherCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rangeBefore = Form().RangeText();
        Trigger("miJump");
        // The prompt comes when Other is picked, so the answer has to be in place before Choose.
        if (c.ok) {
            dialogs_.AnswerQuery(c.typed);
        } else {
            dialogs_.CancelQuery();
        }
        Choose("lbRegion", 1);
        EXPECT_EQ(Form().State().ViewAddress, c.view);
        EXPECT_EQ(Form().RangeText(), rangeBefore);
        EXPECT_FALSE(Child<QListWidget>("lbRegion")->isVisible());
        // Recorded calls add up over the cases; the last one belongs to this case.
        const QueryCall prompt = dialogs_.CallsOf<QueryCall>().back();
        EXPECT_EQ(prompt.caption, "Jump");
        EXPECT_EQ(prompt.prompt, "Input Address");
        EXPECT_EQ(prompt.text, "");
    }
}

// Without a target not even Cancel and Other are put in the list.
TEST_F(TargetWindowTest, JumpWithoutATargetShowsNothing) {
    Trigger("miJump");
    EXPECT_FALSE(Child<QListWidget>("lbRegion")->isVisible());
    EXPECT_TRUE(Items("lbRegion").isEmpty());
}

struct RangeCase {
    const char* from;
    const char* to;
    const char* range;
};

// The size is last - first + 1 in 32 bits, and neither order nor bounds are enforced: 1000 - 2000
// + 1 gives FFFFF001, and 0 to FFFFFFFF wraps to 00000000. Empty input counts as 0, and so does a
// number with a blank before or after it, which is why the last case becomes 0 to 0 with size 1.
TEST_F(TargetWindowTest, TheRangePromptsSetTheRange) {
    const RangeCase cases[] = {
        {"1000", "1FFF", "00001000-00001FFF(00001000)"},
        {"1000", "1000", "00001000-00001000(00000001)"},
        {"2000", "1000", "00002000-00001000(FFFFF001)"},
        {"0", "FFFFFFFF", "00000000-FFFFFFFF(00000000)"},
        {"", "1FFF", "00000000-00001FFF(00002000)"},
        {" 1000", "1FFF ", "00000000-00000000(00000001)"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.range);
        const std::string before = Form().RangeText();
        // The answers are used in the order queued: the first address, then the last.
        dialogs_.AnswerQuery(c.from);
        dialogs_.AnswerQuery(c.to);
        Trigger("miFromTo");
        EXPECT_EQ(Form().RangeText(), c.range);
        const auto prompts = dialogs_.CallsOf<QueryCall>();
        // Earlier cases have left their prompts in the record, so this case's pair is the last
        // two.
        const QueryCall& from = prompts[prompts.size() - 2];
        const QueryCall& to = prompts.back();
        EXPECT_EQ(from.caption, "Range(From)");
        EXPECT_EQ(to.caption, "Range(To)");
        EXPECT_EQ(from.prompt, "Input Address");
        // In a text such as 00010000-7FFEFFFF(7FFE0000) the first address takes characters 0 to 7,
        // the dash is 8, and the last address starts at 9.
        EXPECT_EQ(from.text, before.substr(0, 8)) << "offered the current first address";
        EXPECT_EQ(to.text, before.substr(9, 8));
    }
}

// A Cancel at the second prompt also discards the 1000 already typed. That run asks twice and the
// next, cancelled at once, asks once, which makes the three prompts counted below.
TEST_F(TargetWindowTest, CancellingEitherRangePromptKeepsTheRange) {
    dialogs_.AnswerQuery("1000");
    dialogs_.CancelQuery();
    Trigger("miFromTo");
    EXPECT_EQ(Form().RangeText(), "00010000-7FFEFFFF(7FFE0000)");
    dialogs_.CancelQuery();
    Trigger("miFromTo");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().size(), 3u) << "no second prompt after a Cancel";
    EXPECT_EQ(Form().RangeText(), "00010000-7FFEFFFF(7FFE0000)");
}

TEST_F(TargetWindowTest, ChoosingAnotherProcessKeepsTheRange) {
    api_.AddProcess(0x20, "a");
    api_.AddProcess(0x21, "b");
    dialogs_.AnswerQuery("1000");
    dialogs_.AnswerQuery("1FFF");
    Trigger("miFromTo");
    Trigger("miOpenProcess");
    Choose("lbProcess", 2);
    EXPECT_EQ(Form().RangeText(), "00001000-00001FFF(00001000)");
}

// The same, on a real process.
class DemoWindowTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse. form_ must stay last: it is built
    // from the members above it and has to go before they do.
    const TextTable& texts_ = Texts();
    CodePage codePage_{texts_.codePage};
    LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    test::DemoProcess demo_;
    TMainForm form_{LinuxSystemServices(api_, dialogs_, title_, codePage_)};

    QStringList Items(const char* list) {
        return testing::Items(form_.findChild<QListWidget*>(list));
    }
};

// The demo target's readable mappings below the top, read straight from its
// maps file.
QStringList ReadableMappings(pid_t pid, Address maxApp) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    QStringList entries;
    std::string line;
    while (std::getline(maps, line)) {
        std::uint64_t start = 0, end = 0;
        char perms[5] = {};
        // %4s and the terminator just fill perms. A line that does not give both addresses and the
        // permissions is skipped.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) {
            continue;
        }
        // The first three characters are read, write and execute; the fourth, private or shared,
        // says nothing about access.
        const bool accessible = std::string(perms).substr(0, 3) != "---";
        // end is exclusive, so a mapping 10000000-10001000 is listed as
        // 10000000-10000FFF(00001000). The casts lose nothing as long as maxApp fits in 32 bits,
        // as it does in the 32-bit view this is called for.
        if (accessible && end < maxApp && start < end) {
            entries << QString::fromStdString(
                ValueToHex(static_cast<std::uint32_t>(start), 8) + "-" +
                ValueToHex(static_cast<std::uint32_t>(end - 1), 8) + "(" +
                ValueToHex(static_cast<std::uint32_t>(end - start), 8) + ")");
        }
    }
    return entries;
}

TEST_F(DemoWindowTest, FindsTheDemoTargetChoosesItAndJumpsToItsPages) {
    ASSERT_NE(demo_.pid(), 0) << demo_.error();
    form_.resize(700, 300);
    form_.show();
    Trigger(form_, "miOpenProcess");
    const QString entry =
        QString::fromStdString(ValueToHex(static_cast<std::uint32_t>(demo_.pid()), 8)) +
        " kova-demo-target";
    const int index = static_cast<int>(Items("lbProcess").indexOf(entry));
    // indexOf gives -1 for a missing entry and row 0 is Cancel, so only an index above 0 is a
    // process.
    ASSERT_GT(index, 0) << entry.toStdString();
    form_.findChild<QListWidget*>("lbProcess")->setCurrentRow(index);
    EXPECT_EQ(form_.windowTitle(), "KOVA kova-demo-target");
    EXPECT_EQ(form_.State().TargetPid, static_cast<std::uint32_t>(demo_.pid()));
    // It maps above 4 GiB too: the 64-bit view, until the user switches.
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64);
    // The entries compared below have eight digits, so the 32-bit view must be on before Jump
    // fills the list.
    Trigger(form_, "mi64BitView");
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits32);

    Trigger(form_, "miJump");
    // Leaves out Cancel and Other, so that the rest can be compared with the maps file; the 2 is
    // added back when a row is picked.
    const QStringList regions = Items("lbRegion").mid(2);
    EXPECT_EQ(regions, ReadableMappings(demo_.pid(), form_.State().MaxAppAddress()));
    const QString readOnly = "10000000-10000FFF(00001000)";
    ASSERT_TRUE(regions.contains(readOnly));
    ASSERT_TRUE(regions.contains("10001000-10001FFF(00001000)"));
    EXPECT_FALSE(regions.contains("10002000-10002FFF(00001000)")) << "no-access page";

    form_.findChild<QListWidget*>("lbRegion")
        ->setCurrentRow(2 + static_cast<int>(regions.indexOf(readOnly)));
    EXPECT_EQ(form_.State().ViewAddress, demo::kReadOnlyPage);
    EXPECT_EQ(form_.RangeText(), readOnly.toStdString());
    const QString first =
        form_.findChild<QPlainTextEdit*>("mmView")->toPlainText().section('\n', 0, 0);
    // "KOVA DEMO TARGET" in hex.
    EXPECT_EQ(first.mid(0, 57), "10000000  4B 4F 56 41 20 44 45 4D 4F 20 54 41 52 47 45 54");
    // A row is 8 digits, two blanks, sixteen byte pairs with blanks between them (47 characters)
    // and two blanks, so the text starts at 8 + 2 + 47 + 2 = 59.
    EXPECT_EQ(first.mid(59, 16), "KOVA DEMO TARGET");
}

}  // namespace
}  // namespace kova::testing

namespace kova::testing {
namespace {

class ListKeysTest : public TargetWindowTest {};

// A key that moves the current row makes the choice by itself, with no Enter: End lands on the
// last process, 12, and the list closes.
TEST_F(ListKeysTest, EndAndDownChooseAtOnce) {
    api_.AddProcess(0x10, "a");
    api_.AddProcess(0x11, "b");
    api_.AddProcess(0x12, "c");
    // Qt reports a focus widget only while a window of the program is active, so the window must
    // be activated before the focus check.
    QApplication::setActiveWindow(&Form());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
    Trigger("miOpenProcess");
    auto* list = Child<QListWidget>("lbProcess");
    // The command itself must give the list the focus, or a user's keys would go elsewhere.
    ASSERT_EQ(QApplication::focusWidget(), list);
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(Form().State().TargetPid, 0x12u);
    EXPECT_FALSE(list->isVisible());

    Trigger("miOpenProcess");
    QTest::keyClick(list, Qt::Key_Down);  // from nothing chosen: the first item
    EXPECT_EQ(Form().State().TargetPid, 0x12u) << "Cancel keeps the target";
    EXPECT_FALSE(list->isVisible());
}

}  // namespace
}  // namespace kova::testing
