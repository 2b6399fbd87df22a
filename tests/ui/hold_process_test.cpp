// Holds on a real process through the window, in each build's texts:
// kova-hold-child changes its own value every 10 ms and records, in its
// own memory, every write it sees from elsewhere and how long each change
// of its own waited for the next one. The window's timer runs through the
// event loop; what the child saw is read past the program, through
// /proc/PID/mem.
#include <fcntl.h>
#include <unistd.h>

#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "tests/ui/hold_child_counters.h"
#include "ui/hold_commands.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

// A wait that ends as soon as what it waits for has happened; long, for a
// busy machine.
constexpr int kPatience = 20000;
constexpr std::int32_t kHeld = 1000;

// A running kova-hold-child and what it prints.
class HoldChild {
  public:
    HoldChild() {
        if (child_.pid() == 0) {
            return;
        }
        std::istringstream line(child_.line());
        int pid = 0;
        line >> pid >> std::hex >> value_ >> counters_;
        memFd_ = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~HoldChild() {
        if (memFd_ >= 0) {
            ::close(memFd_);
        }
    }
    bool Ready() const { return memFd_ >= 0 && value_ != 0; }
    std::string Why() const { return child_.error() + " " + child_.line(); }
    pid_t pid() const { return child_.pid(); }
    Address value() const { return value_; }

    HoldCounts Counts() const {
        HoldCounts counts{};
        EXPECT_EQ(::pread(memFd_, &counts, sizeof counts, static_cast<off_t>(counters_)),
                  static_cast<ssize_t>(sizeof counts));
        return counts;
    }
    std::int32_t Value() const {
        std::int32_t value = 0;
        EXPECT_EQ(::pread(memFd_, &value, 4, static_cast<off_t>(value_)), 4);
        return value;
    }
    // Lets the window's event loop run until the child has taken count
    // more looks at its value, each 10 ms of its own time: so long has it
    // watched for writes, and any that came before the wait it has seen.
    void WaitPolls(std::int64_t count) {
        const std::int64_t until = Counts().polls + count;
        ASSERT_TRUE(QTest::qWaitFor([&] { return Counts().polls >= until; }, kPatience));
    }
    // Lets the window run until the child has made count changes since its
    // counters were reset.
    void WaitSteps(std::int64_t count) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return Counts().steps >= count; }, kPatience));
    }
    // Tells a command and lets the window's event loop run until the child
    // has taken it.
    void Tell(const std::string& command) {
        ASSERT_TRUE(child_.Send(command + "\n"));
        ++sent_;
        ASSERT_TRUE(QTest::qWaitFor([&] { return Counts().commands >= sent_; }, kPatience))
            << command;
    }

  private:
    test::ChildProcess child_{KOVA_HOLD_CHILD, {}};
    Address value_ = 0;
    Address counters_ = 0;
    int memFd_ = -1;
    std::int64_t sent_ = 0;
};

class HoldProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(child_.Ready()) << child_.Why();
        form_.resize(820, 420);
        Choose(child_);
        ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64) << "a PIE maps above 4 GiB";
    }

    void Choose(const HoldChild& child) {
        ChooseProcess(form_, static_cast<std::uint32_t>(child.pid()));
        ASSERT_EQ(form_.State().TargetPid, static_cast<ProcessId>(child.pid()));
    }

    void Hold(Address address, const std::string& rule) {
        dialogs_.AnswerQuery(form_.State().Space.Hex(address));
        dialogs_.AnswerQuery(rule);
        Trigger(form_, "miHoldNumber");
    }
    QListWidget* List() { return form_.findChild<QListWidget*>("lbHeldNumbers"); }
    QStringList Listed() {
        Trigger(form_, "miHeldNumbers");
        return Items(List());
    }
    QString Entry(Address address, const std::string& rule) {
        return ToQt(codePage_,
                    form_.State().Space.Hex(address) + "  " + rule + "  " + Texts().miBytes4);
    }
    bool Holding() { return form_.findChild<HoldCommands*>("holds")->Holding(); }
    // Lets the window run until the child has seen a write.
    void WaitForAWrite(HoldChild& child) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return child.Counts().writes > 0; }, kPatience));
    }

    HoldChild child_;
    target::LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{LinuxSystemServices(api_, dialogs_, title_, codePage_)};
};

TEST_F(HoldProcessTest, AValueTheProcessLowersComesBackWithin200msOfEveryChange) {
    child_.Tell("set 1000");
    Hold(child_.value(), "1000");
    EXPECT_EQ(Listed(),
              (QStringList{ToQt(codePage_, Texts().listCancel), Entry(child_.value(), "1000")}));
    List()->setCurrentRow(0);
    child_.Tell("lower");
    WaitForAWrite(child_);
    child_.Tell("reset");
    child_.WaitPolls(400);  // 4 s of the child's steps
    const HoldCounts seen = child_.Counts();
    // Measured by the child, on its own clock: what the machine's load did
    // to the window's timer shows as late waits.
    std::printf("over 4 s: %lld steps, %lld writes, %lld waits, the longest %.1f ms, %lld late\n",
                static_cast<long long>(seen.steps), static_cast<long long>(seen.writes),
                static_cast<long long>(seen.waits), static_cast<double>(seen.longestWaitNs) / 1e6,
                static_cast<long long>(seen.lateWaits));
    EXPECT_GE(seen.steps, 100) << "the child lowered its value all along";
    EXPECT_GE(seen.writes, 15) << "about one a round of 100 ms";
    EXPECT_EQ(seen.lowestWritten, kHeld);
    EXPECT_EQ(seen.highestWritten, kHeld);
    EXPECT_GE(seen.waits, seen.writes - 1);
    EXPECT_LE(seen.lateWaits, std::max<std::int64_t>(1, seen.waits / 10))
        << "the held value back within 200 ms of a change";
    EXPECT_LT(seen.longestWaitNs, 1'000'000'000) << "never a second away";
    EXPECT_GE(seen.lowest, kHeld - 100);
    EXPECT_LE(seen.highest, kHeld);
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

// A bound lets the value move its own way and holds it from the other.
TEST_F(HoldProcessTest, ABoundLetsTheValueMoveOneWayAndStopsItMovingTheOther) {
    const struct {
        const char* rule;
        const char* allowed;  // the child's way the rule lets be
        const char* stopped;  // the way it holds back
        std::int32_t sign;    // of the allowed way
    } cases[] = {{">= 1000", "raise", "lower", 1}, {"<= 1000", "lower", "raise", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        child_.Tell("stay");
        child_.Tell("set 1000");
        Hold(child_.value(), c.rule);
        child_.Tell(c.allowed);
        child_.Tell("reset");
        child_.WaitSteps(30);
        HoldCounts seen = child_.Counts();
        EXPECT_EQ(seen.writes, 0) << "a value moving the allowed way is left alone";
        if (c.sign > 0) {
            EXPECT_GE(seen.highest, kHeld + 30);
        } else {
            EXPECT_LE(seen.lowest, kHeld - 30);
        }

        child_.Tell(c.stopped);
        WaitForAWrite(child_);
        child_.Tell("reset");
        ASSERT_TRUE(QTest::qWaitFor([&] { return child_.Counts().writes >= 5; }, kPatience));
        seen = child_.Counts();
        EXPECT_EQ(seen.lowestWritten, kHeld);
        EXPECT_EQ(seen.highestWritten, kHeld);
        if (c.sign > 0) {
            EXPECT_GE(seen.lowest, kHeld - 100) << "falling, it is held at 1000";
            EXPECT_LE(seen.highest, kHeld);
        } else {
            EXPECT_LE(seen.highest, kHeld + 100) << "rising, it is held at 1000";
            EXPECT_GE(seen.lowest, kHeld);
        }
        ASSERT_EQ(Listed().size(), 2);
        List()->setCurrentRow(1);  // released for the next case
        ASSERT_FALSE(Holding());
    }
}

TEST_F(HoldProcessTest, ReleasingAHoldStopsItsWrites) {
    child_.Tell("set 1000");
    Hold(child_.value(), "1000");
    child_.Tell("lower");
    WaitForAWrite(child_);
    ASSERT_EQ(Listed().size(), 2);
    List()->setCurrentRow(1);
    EXPECT_FALSE(Holding());
    child_.Tell("reset");
    child_.WaitSteps(20);
    const HoldCounts seen = child_.Counts();
    EXPECT_GE(seen.steps, 20);
    EXPECT_EQ(seen.writes, 0);
    EXPECT_EQ(Listed(), QStringList{ToQt(codePage_, Texts().listCancel)});
}

TEST_F(HoldProcessTest, ChoosingAnotherProcessReleasesEveryHold) {
    HoldChild other;
    ASSERT_TRUE(other.Ready()) << other.Why();
    child_.Tell("set 1000");
    Hold(child_.value(), "1000");
    Hold(child_.value() + 8, "5");
    ASSERT_EQ(Listed().size(), 3);
    List()->setCurrentRow(0);
    child_.Tell("lower");
    WaitForAWrite(child_);

    Choose(other);
    EXPECT_FALSE(Holding());
    child_.Tell("reset");
    child_.WaitSteps(20);
    EXPECT_GE(child_.Counts().steps, 20);
    EXPECT_EQ(child_.Counts().writes, 0);
    EXPECT_EQ(other.Counts().writes, 0);
    EXPECT_EQ(Listed(), QStringList{ToQt(codePage_, Texts().listCancel)});
}

TEST_F(HoldProcessTest, AHoldOnAPageMadeReadOnlyIsReleasedAndNothingIsSaid) {
    child_.Tell("set 1000");
    Hold(child_.value(), "1000");
    child_.Tell("lower");
    WaitForAWrite(child_);
    child_.Tell("protect");
    ASSERT_EQ(child_.Counts().protectedPage, 1);
    child_.WaitPolls(2);  // the child has seen any write that came before
    const std::int32_t before = child_.Value();
    const std::int64_t writes = child_.Counts().writes;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Holding(); }, kPatience)) << "released";
    child_.WaitPolls(30);
    EXPECT_EQ(child_.Value(), before) << "a read-only page is not written";
    EXPECT_EQ(child_.Counts().writes, writes);
    EXPECT_EQ(Listed(), QStringList{ToQt(codePage_, Texts().listCancel)});
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

}  // namespace
}  // namespace kova::testing
