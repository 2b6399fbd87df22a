// Find What Writes, Find What Accesses, Found Instructions and Stop Finding
// through the window, on a simulated game whose watch the test feeds, with
// scripted dialogs, in each build's texts: what the prompt offers and what
// it takes, what is watched, the list and its counts while it is shown, a
// choice from it, and everything that ends a find.
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "ui/address_list_panel.h"
#include "ui/address_table_model.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

using ByteVector = std::vector<std::uint8_t>;

constexpr ProcessId kPid = 0x42;
constexpr ProcessId kOther = 0x43;
constexpr Address kImage = 0x555500000000;  // the game's code, then its data at +2000
constexpr Address kGold = kImage + 0x2040;
constexpr Address kJit = 0x7F0000000000;  // code in no module

// The game's two instructions that touch the gold, each after a run of
// nops so that they decode alike from wherever one starts.
constexpr Address kStore = kImage + 0x1000;  // mov dword ptr [rax + 0x18], ecx
constexpr Address kLoad = kImage + 0x1100;   // mov eax, dword ptr [rdx]
constexpr Address kJitStore = kJit + 0x80;   // mov byte ptr [rdi], 1
constexpr int kManyStores = 80;              // the same, every 8 bytes from kJit + 140

// Long enough for many of the find's refreshes on a busy machine; every
// wait ends as soon as what it waits for has happened.
constexpr int kPatience = 5000;

void Code(target::SimulatedProcess& process, Address at, const ByteVector& instruction) {
    process.Poke(at - 0x40, ByteVector(0x40, 0x90));
    process.Poke(at, instruction);
}

void Game(target::SimulatedProcess& process) {
    process.AddRegion(kImage, 0x2000, target::PAGE_EXECUTE_READ)
        .NameRegion(kImage, "/usr/games/game")
        .AddRegion(kImage + 0x2000, 0x1000, target::PAGE_READWRITE)
        .NameRegion(kImage + 0x2000, "/usr/games/game")
        .AddRegion(kJit, 0x1000, target::PAGE_EXECUTE_READWRITE);
    Code(process, kStore, {0x89, 0x48, 0x18});
    Code(process, kLoad, {0x8B, 0x02});
    Code(process, kJitStore, {0xC6, 0x07, 0x01});
    // More stores than a list shows at once.
    process.Poke(kJit + 0x100, ByteVector(0x40, 0x90));
    for (Address at = kJit + 0x140; at < kJit + 0x140 + 8 * kManyStores; at += 8) {
        process.Poke(at, ByteVector{0xC6, 0x07, 0x01, 0x90, 0x90, 0x90, 0x90, 0x90});
    }
    process.Poke(kGold, ByteVector{250, 0, 0, 0});
}

// Public: the cases of a table reach it.
class InstructionFindWindowTest : public ::testing::Test {
  public:
    InstructionFindWindowTest() {
        Game(api_.AddProcess(kPid, "game"));
        Game(api_.AddProcess(kOther, "other"));
        form_.resize(800, 500);
        form_.show();
        QApplication::setActiveWindow(&form_);
        ChooseProcess(form_, kPid);
    }

    // Starts a find by its item at the address typed.
    std::shared_ptr<target::ScriptedWatch> Find(const char* item, const std::string& typed) {
        auto watch = api_.ScriptWatch();
        dialogs_.AnswerQuery(typed);
        Trigger(form_, item);
        return watch;
    }
    QListWidget* List() { return form_.findChild<QListWidget*>("lbInstructions"); }
    // The list as it shows once the find took in what was fed.
    bool ListShows(const QStringList& items) {
        return QTest::qWaitFor([&] { return Items(List()) == items; }, kPatience);
    }
    QString Text(const std::string& text) const { return ToQt(codePage_, text); }
    std::vector<NoticeCall> Notices() const { return dialogs_.CallsOf<NoticeCall>(); }
    QAction* Item(const char* name) { return form_.findChild<QAction*>(name); }

    target::SimulatedProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{SimulatedSystemServices(api_, dialogs_, title_, codePage_)};
    const QString cancel_ = Text(Texts().listCancel);
};

TEST_F(InstructionFindWindowTest, WatchesTheTypedAddressForTheNumberTypesWidth) {
    const struct {
        const char* item;
        const char* width;  // the Number type's item
        target::WatchKind kind;
        unsigned bytes;
    } cases[] = {
        {"miFindWhatWrites", "miBytes4", target::WatchKind::Writes, 4},
        {"miFindWhatAccesses", "miBytes2", target::WatchKind::Accesses, 2},
        {"miFindWhatWrites", "miBytes8", target::WatchKind::Writes, 8},
        {"miFindWhatAccesses", "miByte1", target::WatchKind::Accesses, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        Trigger(form_, c.width);
        auto watch = Find(c.item, " 555500002040 ");
        ASSERT_TRUE(watch->Request().has_value());
        EXPECT_EQ(*watch->Request(), (target::WatchRequest{kPid, c.kind, kGold, c.bytes}));
        EXPECT_TRUE(watch->Alive());
        EXPECT_TRUE(List()->isVisible()) << "the list comes with the find";
        EXPECT_EQ(Items(List()), QStringList{cancel_});
        EXPECT_TRUE(Item("miStopFinding")->isEnabled());
    }
    EXPECT_TRUE(Notices().empty());
}

TEST_F(InstructionFindWindowTest, OffersTheAddressListsRowWhileItHasTheKeyboard) {
    auto* view = form_.findChild<QPlainTextEdit*>("mmView");
    auto* panel = form_.findChild<AddressListPanel*>("lvAddressList");
    form_.State().ViewAddress = kImage;
    const auto offered = [&] {
        dialogs_.ClearCalls();
        dialogs_.CancelQuery();
        Trigger(form_, "miFindWhatWrites");
        const auto prompts = dialogs_.CallsOf<QueryCall>();
        return prompts.size() == 1 ? prompts[0].text : std::string("(no prompt)");
    };
    EXPECT_EQ(offered(), "555500000000") << "nothing chosen: the view's address";

    dialogs_.AnswerQuery("game+2040");
    dialogs_.AnswerQuery("gold");
    Trigger(form_, "miAddAddress");
    dialogs_.AnswerQuery("555500001100");
    dialogs_.AnswerQuery("code");
    Trigger(form_, "miAddAddress");
    panel->setFocus();
    panel->setCurrentIndex(panel->model()->index(1, AddressTableModel::Description));
    EXPECT_EQ(offered(), "555500001100") << "the current row, with the keyboard";
    panel->setCurrentIndex(panel->model()->index(0, AddressTableModel::Description));
    EXPECT_EQ(offered(), "555500002040") << "where its expression points";

    // The dump takes the keyboard back: the row no longer counts, the entry
    // chosen last does while the view shows its row.
    QTest::keyClick(panel, Qt::Key_Return);
    view->setFocus();
    EXPECT_EQ(offered(), "555500002040");
    form_.State().ViewAddress = kImage;
    EXPECT_EQ(offered(), "555500000000");
    EXPECT_TRUE(api_.WatchRequests().empty()) << "a cancelled prompt watches nothing";
}

TEST_F(InstructionFindWindowTest, ListsEachInstructionOnceWithCountsThatGrowWhileShown) {
    auto watch = Find("miFindWhatAccesses", "555500002040");
    watch->Hit(kStore + 3, 2);
    watch->Hit(kLoad + 2);
    watch->Hit(kStore + 3);
    watch->Hit(kJitStore + 3);
    ASSERT_TRUE(ListShows({cancel_, "555500001000  3  game+1000  mov dword ptr [rax + 0x18], ecx",
                           "555500001100  1  game+1100  mov eax, dword ptr [rdx]",
                           "7F0000000080  1  mov byte ptr [rdi], 1"}))
        << Items(List()).join('\n').toStdString();

    // Counts grow in place: what the user scrolled to stays, and the first
    // hit's order holds.
    QStringList many = Items(List());
    for (int k = 0; k < kManyStores; ++k) {
        const Address at = kJit + 0x140 + 8 * static_cast<Address>(k);
        watch->Hit(at + 3);
        many << QString::asprintf("%012llX  1  mov byte ptr [rdi], 1",
                                  static_cast<unsigned long long>(at));
    }
    ASSERT_TRUE(ListShows(many));
    List()->scrollToBottom();
    const int scrolled = List()->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0) << "the list is longer than it shows";
    watch->Hit(kLoad + 2, 40);
    watch->Hit(kStore + 3, 7);
    many[1] = "555500001000  10  game+1000  mov dword ptr [rax + 0x18], ecx";
    many[2] = "555500001100  41  game+1100  mov eax, dword ptr [rdx]";
    ASSERT_TRUE(ListShows(many));
    EXPECT_EQ(List()->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(List()->currentRow(), -1) << "an update chooses nothing";
    EXPECT_TRUE(watch->Alive());
}

TEST_F(InstructionFindWindowTest, ChoosingAnInstructionMovesTheViewAndTheFindGoesOn) {
    auto watch = Find("miFindWhatWrites", "555500002040");
    watch->Hit(kStore + 3);
    ASSERT_TRUE(
        ListShows({cancel_, "555500001000  1  game+1000  mov dword ptr [rax + 0x18], ecx"}));
    List()->setCurrentRow(1);
    EXPECT_FALSE(List()->isVisible());
    EXPECT_EQ(form_.State().ViewAddress, kStore);
    EXPECT_TRUE(watch->Alive());

    // Found Instructions shows it again, with what came meanwhile.
    watch->Hit(kStore + 3, 4);
    Trigger(form_, "miFoundInstructions");
    EXPECT_TRUE(List()->isVisible());
    EXPECT_EQ(
        Items(List()),
        (QStringList{cancel_, "555500001000  5  game+1000  mov dword ptr [rax + 0x18], ecx"}));
    List()->setCurrentRow(0);
    EXPECT_FALSE(List()->isVisible());
    EXPECT_EQ(form_.State().ViewAddress, kStore) << "Cancel leaves the view where it is";
    EXPECT_TRUE(watch->Alive());
}

// Every way a find ends: the watch goes, Stop Finding is disabled, and
// what it found stays listed, but for another process, where it goes too.
TEST_F(InstructionFindWindowTest, EveryEndOfAFindRemovesTheWatch) {
    const struct {
        const char* what;
        void (*end)(InstructionFindWindowTest&, target::ScriptedWatch&);
        bool keepsList;
    } cases[] = {
        {"Stop Finding",
         [](InstructionFindWindowTest& t, target::ScriptedWatch&) {
             Trigger(t.form_, "miStopFinding");
         },
         true},
        {"the target's end", [](InstructionFindWindowTest&, target::ScriptedWatch& w) { w.End(); },
         true},
        {"a new find",
         [](InstructionFindWindowTest& t, target::ScriptedWatch&) {
             t.Find("miFindWhatAccesses", "555500002040");
         },
         false},
        {"another process",
         [](InstructionFindWindowTest& t, target::ScriptedWatch&) {
             ChooseProcess(t.form_, kOther);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChooseProcess(form_, kPid);
        auto watch = Find("miFindWhatWrites", "555500002040");
        watch->Hit(kStore + 3);
        ASSERT_TRUE(
            ListShows({cancel_, "555500001000  1  game+1000  mov dword ptr [rax + 0x18], ecx"}));
        List()->setCurrentRow(0);
        c.end(*this, *watch);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watch->Alive(); }, kPatience));
        const bool another = std::string(c.what) == "a new find";
        EXPECT_EQ(Item("miStopFinding")->isEnabled(), another);
        List()->hide();
        Trigger(form_, "miFoundInstructions");
        EXPECT_EQ(Items(List()).size(), c.keepsList ? 2 : 1)
            << Items(List()).join('\n').toStdString();
        List()->setCurrentRow(0);
        Trigger(form_, "miStopFinding");
    }
}

TEST_F(InstructionFindWindowTest, QuitRemovesTheWatch) {
    auto watch = Find("miFindWhatWrites", "555500002040");
    ASSERT_TRUE(watch->Alive());
    Trigger(form_, "miQuit");
    EXPECT_FALSE(watch->Alive());
}

TEST_F(InstructionFindWindowTest, AFindThatCannotStartSaysWhyAndChangesNothing) {
    const struct {
        target::WatchFailure failure;
        const std::string& notice;
    } cases[] = {
        {target::WatchFailure::NotSupported, Texts().notSupported},
        {target::WatchFailure::Denied, Texts().accessDenied},
        {target::WatchFailure::NoProcess, Texts().notFound},
    };
    for (const auto& c : cases) {
        dialogs_.ClearCalls();
        api_.SetWatchFailure(c.failure);
        dialogs_.AnswerQuery("555500002040");
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        Trigger(form_, "miFindWhatWrites");
        const auto notices = Notices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].message, c.notice);
        EXPECT_FALSE(List()->isVisible());
        EXPECT_FALSE(Item("miStopFinding")->isEnabled());
    }

    // A find that runs goes on when the next is refused for want of rights.
    api_.SetWatchFailure(std::nullopt);
    auto running = Find("miFindWhatWrites", "555500002040");
    List()->setCurrentRow(0);
    api_.SetWatchFailure(target::WatchFailure::Denied);
    dialogs_.AnswerQuery("555500002044");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(form_, "miFindWhatWrites");
    EXPECT_TRUE(running->Alive());
    EXPECT_TRUE(Item("miStopFinding")->isEnabled());
}

TEST_F(InstructionFindWindowTest, AFindWithoutAFreeBreakpointEndsTheRunningOneToTryAgain) {
    auto running = Find("miFindWhatWrites", "555500002040");
    List()->setCurrentRow(0);
    // The first try fails while the running find holds the breakpoints;
    // the second, once it has ended, gets them.
    auto next = api_.ScriptWatch();
    api_.FailNextWatch(target::WatchFailure::NotSupported);
    dialogs_.AnswerQuery("555500002044");
    Trigger(form_, "miFindWhatWrites");
    EXPECT_FALSE(running->Alive());
    EXPECT_TRUE(next->Alive());
    EXPECT_TRUE(Notices().empty());
}

TEST_F(InstructionFindWindowTest, RefusesWhatIsNoAddress) {
    for (const char* typed : {"", "xyz", "1000000000000", "-1"}) {
        SCOPED_TRACE(typed);
        dialogs_.ClearCalls();
        dialogs_.AnswerQuery(typed);
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        Trigger(form_, "miFindWhatAccesses");
        const auto notices = Notices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].message, Texts().invalidNumber);
    }
    EXPECT_TRUE(api_.WatchRequests().empty());
}

}  // namespace
}  // namespace kova::testing
