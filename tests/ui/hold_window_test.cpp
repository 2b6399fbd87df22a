// Hold Number and Held Numbers through the window, on a simulated target
// with scripted dialogs: the prompts, the forms a hold takes and those it
// refuses, the list of holds and a choice from it, the rounds that write
// them on a thread of their own, Watch or not, and what releases them: a
// choice, another process, a write the target refuses, the target's end.
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/edit/hooked_process_api.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "ui/hold_commands.h"

namespace kova::testing {
namespace {

using ByteVector = std::vector<std::uint8_t>;

constexpr ProcessId kPid = 0x42;
constexpr ProcessId kOtherPid = 0x43;
constexpr Address kData = 0x00500000;  // rw-, two pages
constexpr Address kCode = 0x00600000;  // r--

// Long enough for dozens of the timer's rounds on a busy machine; every wait
// ends as soon as what it waits for has happened.
constexpr int kPatience = 5000;

class HoldWindowTest : public ::testing::Test {
  protected:
    HoldWindowTest() {
        process_.AddRegion(kData, 0x2000, target::PAGE_READWRITE, target::MEM_COMMIT, 0)
            .AddRegion(kCode, 0x1000, target::PAGE_READONLY, target::MEM_COMMIT, 0);
        api_.AddProcess(kOtherPid, "other").AddRegion(kData, 0x1000, target::PAGE_READWRITE);
        form_.resize(700, 400);
        form_.show();
        form_.State().TargetPid = kPid;
        form_.State().ViewAddress = kData;
    }

    void Set(Address address, std::int32_t value) {
        ByteVector bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        process_.Poke(address, bytes);
    }
    std::int32_t Get(Address address) const {
        const ByteVector bytes = process_.Peek(address, 4);
        std::int32_t value;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }

    // Hold Number with the address and the rule typed.
    void Hold(const std::string& address, const std::string& rule) {
        dialogs_.AnswerQuery(address);
        dialogs_.AnswerQuery(rule);
        Trigger(form_, "miHoldNumber");
    }
    QListWidget* List() { return form_.findChild<QListWidget*>("lbHeldNumbers"); }
    QStringList Listed() {
        Trigger(form_, "miHeldNumbers");
        return Items(List());
    }
    bool Holding() { return form_.findChild<HoldCommands*>("holds")->Holding(); }
    // Lets the event loop run until the value is there, or patience runs out.
    bool WaitFor(Address address, std::int32_t value) {
        return QTest::qWaitFor([&] { return Get(address) == value; }, kPatience);
    }

    target::SimulatedProcessApi api_;
    target::SimulatedProcess& process_ = api_.AddProcess(kPid, "game");
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{SimulatedSystemServices(api_, dialogs_, title_, codePage_)};
};

TEST_F(HoldWindowTest, HoldNumberAsksAsEditNumberDoesAndHoldsWhatIsTyped) {
    Set(kData + 0x10, 1234);
    Hold("500010", "  >= 2000 ");
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].caption, "Hold Number");
    EXPECT_EQ(prompts[0].prompt, "Input Address");
    EXPECT_EQ(prompts[0].text, "00500000") << "the view's address";
    EXPECT_EQ(prompts[1].caption, "Hold Number");
    EXPECT_EQ(prompts[1].prompt, "00500010");
    EXPECT_EQ(prompts[1].text, "1234") << "the value there in the type";
    EXPECT_EQ(Get(kData + 0x10), 2000) << "written at once";
    EXPECT_TRUE(Holding());
    EXPECT_FALSE(form_.findChild<QAction*>("miWatch")->isChecked());

    // The type, signedness and byte order go with the hold.
    Trigger(form_, "miBytes2");
    Trigger(form_, "miUnsigned");
    Trigger(form_, "miBigEndian");
    Hold("500020", "0xBEEF");
    EXPECT_EQ(process_.Peek(kData + 0x20, 2), (ByteVector{0xBE, 0xEF}));
    Trigger(form_, "miDouble");
    Hold("500028", "<=-2.5");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  >= 2000  4 Bytes",
                                     "00500020  0xBEEF  2 Bytes", "00500028  <=-2.5  Double"}));
    EXPECT_TRUE(List()->isVisible() || !form_.isVisible());

    Trigger(form_, "miBytes4");
    process_.Poke(kData + 0x20, ByteVector{0, 0, 0, 0});
    Set(kData + 0x10, 5);
    ASSERT_TRUE(WaitFor(kData + 0x10, 2000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return process_.Peek(kData + 0x20, 4) == ByteVector{0xBE, 0xEF, 0, 0};
        },
        kPatience))
        << "still two bytes, big-endian";
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

TEST_F(HoldWindowTest, AnythingButTheThreeFormsIsAnInvalidNumberAndHoldsNothing) {
    for (const char* typed :
         {"", "abc", "< 5", "> 5", "!= 5", "1..5", "?", "+ 1", "=", "4294967296", ">="}) {
        SCOPED_TRACE(typed);
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        Hold("500010", typed);
        ASSERT_FALSE(dialogs_.CallsOf<NoticeCall>().empty());
        EXPECT_EQ(dialogs_.CallsOf<NoticeCall>().back().message, "Invalid Number");
    }
    EXPECT_EQ(dialogs_.CallsOf<NoticeCall>().size(), 11u);
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    EXPECT_FALSE(Holding());
    EXPECT_EQ(Get(kData + 0x10), 0);

    // Cancel at either prompt holds nothing and asks nothing more.
    dialogs_.CancelQuery();
    Trigger(form_, "miHoldNumber");
    dialogs_.AnswerQuery("500010");
    dialogs_.CancelQuery();
    Trigger(form_, "miHoldNumber");
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    EXPECT_TRUE(dialogs_.AllAnswersUsed());

    // Without a target that opens, nothing is asked.
    const std::size_t asked = dialogs_.CallsOf<QueryCall>().size();
    form_.State().TargetPid = 0x99;
    Trigger(form_, "miHoldNumber");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().size(), asked);
}

TEST_F(HoldWindowTest, TheRoundsWriteTheHoldsWithoutWatch) {
    Hold("500010", "100");
    Hold("500100", ">= 50");
    Hold("500200", "<= -50");
    for (int round = 0; round < 3; ++round) {
        Set(kData + 0x10, 7);
        Set(kData + 0x100, 49);
        Set(kData + 0x200, 0);
        ASSERT_TRUE(WaitFor(kData + 0x10, 100));
        ASSERT_TRUE(WaitFor(kData + 0x100, 50));
        ASSERT_TRUE(WaitFor(kData + 0x200, -50));
    }
    // Where the rule allows the value, the target keeps it.
    Set(kData + 0x100, 51);
    Set(kData + 0x200, -51);
    Set(kData + 0x10, 7);
    ASSERT_TRUE(WaitFor(kData + 0x10, 100));
    ASSERT_TRUE(WaitFor(kData + 0x10, 100)) << "and once more: two rounds at least";
    EXPECT_EQ(Get(kData + 0x100), 51);
    EXPECT_EQ(Get(kData + 0x200), -51);
}

TEST_F(HoldWindowTest, ALaterEditOfAHeldAddressDoesNotChangeTheHold) {
    Hold("500010", "100");
    dialogs_.AnswerQuery("500010");
    dialogs_.AnswerQuery("5");
    Trigger(form_, "miEditNumber");
    EXPECT_EQ(Get(kData + 0x10), 5) << "the edit is written";
    ASSERT_TRUE(WaitFor(kData + 0x10, 100));
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  100  4 Bytes"}));
}

TEST_F(HoldWindowTest, ChoosingAHoldReleasesItRedrawsAndHidesTheList) {
    Hold("500010", "1");
    Hold("500020", "2");
    Hold("500030", "3");
    auto* results = form_.findChild<QListWidget*>("lbResults");
    Trigger(form_, "miShowResults");
    Listed();
    List()->setCurrentRow(0);  // Cancel
    EXPECT_TRUE(List()->isHidden());
    EXPECT_FALSE(results->isHidden()) << "one list's choice hides only that list";

    Set(kData + 0x20, 9);
    process_.Poke(kData, ByteVector{0x5A});
    ASSERT_EQ(Listed().size(), 4);
    List()->setCurrentRow(2);
    EXPECT_TRUE(List()->isHidden());
    EXPECT_TRUE(
        form_.findChild<QPlainTextEdit*>("mmView")->toPlainText().startsWith("00500000  5A 00"))
        << "the view redrawn";
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  1  4 Bytes", "00500030  3  4 Bytes"}));

    Set(kData + 0x10, 0);
    ASSERT_TRUE(WaitFor(kData + 0x10, 1));
    EXPECT_EQ(Get(kData + 0x20), 9) << "released: no longer written";

    Listed();
    List()->setCurrentRow(1);
    Listed();
    List()->setCurrentRow(1);
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    EXPECT_FALSE(Holding()) << "nothing held, nothing to write";
}

TEST_F(HoldWindowTest, ChoosingAnotherProcessReleasesEveryHoldAndTheSameOneKeepsThem) {
    Hold("500010", "1");
    Hold("500020", "2");
    auto choose = [&](ProcessId pid) {
        ChooseProcess(form_, pid);
        ASSERT_EQ(form_.State().TargetPid, pid);
    };
    choose(kPid);
    EXPECT_EQ(Listed().size(), 3) << "the same process: still held";
    List()->setCurrentRow(0);
    choose(kOtherPid);
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    EXPECT_FALSE(Holding());
    Set(kData + 0x10, 0);
    QTest::qWait(300);
    EXPECT_EQ(Get(kData + 0x10), 0);
}

TEST_F(HoldWindowTest, AHoldTheTargetNoLongerTakesIsReleasedSilently) {
    Hold("501010", "1");
    Hold("500010", "2");
    Listed();  // shown while the hold goes
    process_.Protect(kData, target::PAGE_READONLY);
    Set(kData + 0x10, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Items(List()).size() == 1; }, kPatience))
        << "the shown list loses it";
    EXPECT_EQ(Get(kData + 0x10), 0);
    EXPECT_FALSE(Holding());
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());

    // A read-only page takes no hold at all.
    process_.Protect(kData, target::PAGE_READWRITE);
    Hold("600000", "1");
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

TEST_F(HoldWindowTest, TheTargetEndingReleasesEveryHold) {
    Hold("500010", "1");
    Hold("500020", ">= 2");
    EXPECT_EQ(api_.OpenHandleCount(), 1u) << "the holds' own handle";
    api_.RemoveProcess(kPid);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Holding(); }, kPatience));
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

TEST_F(HoldWindowTest, HoldsStayInEitherViewAndTakeItsDigits) {
    constexpr Address kHigh = 0x4B0000000000;
    process_.AddRegion(kHigh, 0x1000, target::PAGE_READWRITE, target::MEM_COMMIT, 0);
    Trigger(form_, "mi64BitView");
    Hold("4B0000000010", "5");
    Hold("500010", "6");
    EXPECT_EQ(Listed(),
              (QStringList{"Cancel", "4B0000000010  5  4 Bytes", "000000500010  6  4 Bytes"}));
    // The 32-bit view drops from its lists what it cannot name, not a hold:
    // that one shows with the digits it needs.
    Trigger(form_, "mi64BitView");
    EXPECT_EQ(Items(List()),
              (QStringList{"Cancel", "4B0000000010  5  4 Bytes", "00500010  6  4 Bytes"}))
        << "a shown list follows the view";
    process_.Poke(kHigh + 0x10, ByteVector{0});
    ASSERT_TRUE(WaitFor(kHigh + 0x10, 5));
}

TEST_F(HoldWindowTest, QuitReleasesTheHolds) {
    Hold("500010", "1");
    Trigger(form_, "miQuit");
    EXPECT_FALSE(Holding());
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
    QCoreApplication::processEvents();  // the queued end of the loop, with no loop to end
}

// A search blocks the event loop; the holds are written on a thread of
// their own, so they go on while it runs.
TEST(HoldDuringSearch, HoldsAreWrittenWhileASearchRuns) {
    target::SimulatedProcessApi simulated;
    auto& process = simulated.AddProcess(kPid, "game");
    // Four reads of the search's span, on one worker: too little for more.
    process.AddRegion(kData, 0x100000, target::PAGE_READWRITE, target::MEM_COMMIT, 0);
    edit::HookedProcessApi api(simulated);
    ApplicationTitle title{"KOVA"};
    ScriptedDialogs dialogs{title};
    CodePage codePage{Texts().codePage};
    TMainForm form(SimulatedSystemServices(api, dialogs, title, codePage));
    form.State().TargetPid = kPid;
    SetRange(form, dialogs, "500000", "5FFFFF");
    dialogs.AnswerQuery("500010");
    dialogs.AnswerQuery("77");
    Trigger(form, "miHoldNumber");

    // At each of the search's reads the target clobbers the held byte, and
    // the read waits, never the event loop, until the holds wrote it back.
    const auto held = [&] { return process.Peek(kData + 0x10, 1) == ByteVector{77}; };
    int reads = 0;
    int found = 0;
    api.afterRead = [&] {
        ++reads;
        process.Poke(kData + 0x10, ByteVector{0});
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
        while (!held() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        found += held() ? 1 : 0;
    };
    dialogs.AnswerQuery("AA BB CC");
    Trigger(form, "miRangeSearchHex");
    api.afterRead = nullptr;
    ASSERT_GE(reads, 3) << "a search of several reads";
    EXPECT_EQ(found, reads) << "written again while the search waited at each read";
    EXPECT_TRUE(dialogs.AllAnswersUsed());
}

}  // namespace
}  // namespace kova::testing
