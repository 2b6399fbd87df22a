// Range Search Number on a real process through the window, in each build's
// texts: kova-number-child's numbers found, followed while the child changes
// them, narrowed to their addresses and edited, in the 64-bit view it opens
// in and in the 32-bit view. Its memory is read past the program, through
// /proc/PID/mem.
#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QListWidget>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Each test gets its own child process, a window working on it, and a separate read-only
// descriptor on the child's memory. Checks through that descriptor do not rely on the window's own
// reading, so an edit that only changed the display would still fail.
class NumberProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(child_.pid(), 0) << child_.error();
        std::istringstream line(child_.line());
        int pid = 0;
        // The pid is read in decimal; std::hex then stays in force for the three addresses after
        // it.
        line >> pid >> std::hex >> score_ >> health_ >> ticks_;
        // One missing or malformed field leaves the stream failed, so this single check covers all
        // four.
        ASSERT_TRUE(line) << child_.line();
        memFd_ = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(memFd_, 0);
        form_.resize(820, 420);
        ChooseChild();
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion ended SetUp early, in which case the
        // descriptor may still be -1.
        if (memFd_ >= 0) {
            ::close(memFd_);
        }
    }

    void ChooseChild() {
        ChooseProcess(form_, static_cast<std::uint32_t>(child_.pid()));
        ASSERT_EQ(form_.State().TargetPid, static_cast<ProcessId>(child_.pid()));
        ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64) << "it maps above 4 GiB";
    }

    // A text of the build's table as the window shows it.
    QString Shown(const std::string& text) { return ToQt(codePage_, text); }

    // The answer is queued first because the prompt opens inside Trigger and takes it from there.
    void Search(const std::string& typed) {
        dialogs_.AnswerQuery(typed);
        Trigger(form_, "miRangeSearchNumber");
    }
    // Both ends are written with the digits of the current view, so a test must switch views
    // before it calls this.
    void SetRange(Address first, Address last) {
        const AddressSpace& space = form_.State().Space;
        testing::SetRange(form_, dialogs_, space.Hex(first).c_str(), space.Hex(last).c_str());
    }
    QStringList Listed() { return Items(form_.findChild<QListWidget*>("lbResults")); }
    QString Entry(Address address, const std::string& value) {
        return QString::fromStdString(form_.State().Space.Hex(address) + "  " + value);
    }

    // The file offset in /proc/PID/mem is the address itself. A short read is recorded as a
    // failure, but the bytes not read stay zero and the test goes on.
    ByteVector Read(Address address, std::size_t count) {
        ByteVector bytes(count);
        EXPECT_EQ(::pread(memFd_, bytes.data(), count, static_cast<off_t>(address)),
                  static_cast<ssize_t>(count));
        return bytes;
    }
    // Tells the child a command and waits until its memory shows the
    // change: no test here depends on how soon the child runs.
    void Tell(const std::string& command, Address address, const ByteVector& expected) {
        ASSERT_TRUE(child_.Send(command + "\n"));
        // Up to 20000 waits of 1 ms give the child at least 20 seconds; a change that shows sooner
        // ends the loop at once.
        for (int i = 0; i < 20000 && Read(address, expected.size()) != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(Read(address, expected.size()), expected) << command;
    }
    // A negative number arrives as its two's complement: -777001 is 0xFFF424D7, stored as D7 24 F4
    // FF.
    static ByteVector Le32(std::uint32_t value) {
        return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    }
    static ByteVector DoubleBytes(double value) {
        ByteVector bytes(8);
        std::memcpy(bytes.data(), &value, 8);
        return bytes;
    }

    // Finds score by its value, follows it to a new one and edits it.
    void FollowScore() {
        Search("1592594996");
        // Other addresses may hold the same number, so the first pass is checked only for
        // containing score. Once the child has changed it, the list must match exactly.
        EXPECT_TRUE(Listed().contains(Entry(score_, "1592594996")));
        Tell("score -777001", score_, Le32(static_cast<std::uint32_t>(-777001)));
        Search("-777001");
        ASSERT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(score_, "-777001")}));
        // Row 0 is Cancel, so the only result is row 1.
        form_.findChild<QListWidget*>("lbResults")->setCurrentRow(1);
        // The view starts on a 16-byte row: an address ending in 8 is shown from the one ending in
        // 0.
        EXPECT_EQ(form_.State().ViewAddress, score_ & ~Address{15});
        // Edit Number asks twice, for the address and then for the new value, and the answers are
        // taken in that order.
        dialogs_.AnswerQuery(form_.State().Space.Hex(score_));
        dialogs_.AnswerQuery("500");
        Trigger(form_, "miEditNumber");
        // The last prompt offered the value then in memory, as a signed number.
        EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().text, "-777001");
        EXPECT_EQ(Read(score_, 4), Le32(500));
        Search("500");
        EXPECT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(score_, "500")}));
    }

    test::ChildProcess child_{KOVA_NUMBER_CHILD, {}};
    Address score_ = 0, health_ = 0, ticks_ = 0;
    int memFd_ = -1;
    test::TempDir folder_;
    target::LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    // Members are built in the order declared, and this initializer uses api_, dialogs_, title_,
    // codePage_ and folder_. The form must stay below them, which also destroys it before them.
    TMainForm form_{[this] {
        MainFormServices services = LinuxSystemServices(api_, dialogs_, title_, codePage_);
        services.stores.folder = folder_.path();
        return services;
    }()};
};

TEST_F(NumberProcessTest, AKnownValueIsFoundFollowedAndEditedInThe64BitView) {
    // The 32-bit view test looks for the same variable, so it has to lie below 4 GiB.
    ASSERT_LT(score_, Address{1} << 32) << "a non-PIE image";
    FollowScore();
    const auto prompt = dialogs_.CallsOf<QueryCall>().front();
    EXPECT_EQ(prompt.caption, Texts().miRangeSearchNumber);
    EXPECT_EQ(prompt.prompt, Texts().inputNumber);
}

TEST_F(NumberProcessTest, AKnownValueIsFoundFollowedAndEditedInThe32BitView) {
    // The window opens in the 64-bit view, so triggering this item once switches it off.
    Trigger(form_, "mi64BitView");
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits32);
    FollowScore();
}

TEST_F(NumberProcessTest, AnUnknownValueIsFollowedByHowItChanges) {
    ASSERT_GE(health_, Address{1} << 32);
    Trigger(form_, "miUnsigned");
    // The last address is included: 0x1000 bytes hold 1024 four-byte numbers, which with Cancel
    // make the 1025 rows expected below.
    SetRange(health_, health_ + 0xFFF);
    Search("?");
    ASSERT_EQ(Listed().size(), 1 + 1024);
    EXPECT_TRUE(Listed().contains(Entry(ticks_, "3")));
    Tell("tick", ticks_, Le32(4));
    Search("+");
    EXPECT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(ticks_, "4")}));
    // The comparison is with the pass just before, which saw 4, and not with the 3 of the first
    // pass.
    Search("=");
    EXPECT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(ticks_, "4")}));
    // The two steps are waited for one by one, but no search runs between them, so the next pass
    // sees a single fall from 4 to 2.
    Tell("untick", ticks_, Le32(3));
    Tell("untick", ticks_, Le32(2));
    Search("- 2");
    EXPECT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(ticks_, "2")}));
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

TEST_F(NumberProcessTest, AFloatIsFoundWithinTheToleranceOfWhatWasTyped) {
    Trigger(form_, "miDouble");
    SetRange(health_, health_ + 0xFFF);
    Search("97.5");
    EXPECT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(health_, "97.5")}));
    // 97.46 is 0.04 away from the 97.5 typed and still matches; the list shows the value in
    // memory, not the one typed.
    Tell("health 97.46", health_, DoubleBytes(97.46));
    Search("97.5");
    EXPECT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(health_, "97.46")}));
    Tell("health 50", health_, DoubleBytes(50));
    // The tolerance holds for differences too: from 97.46 to 50 the fall is 47.46, again 0.04 from
    // what was typed.
    Search("- 47.5");
    EXPECT_EQ(Listed(), (QStringList{Shown(Texts().listCancel), Entry(health_, "50")}));
}

TEST_F(NumberProcessTest, AListLongerThanItShowsSaysHowManyMore) {
    Trigger(form_, "miByte1");
    SetRange(health_, health_ + 0xFFF);
    Search("?");
    const QStringList listed = Listed();
    // Cancel, 2000 results and the closing line. Of the 4096 single bytes in the range, 2096 are
    // left for that line to count.
    ASSERT_EQ(listed.size(), 1 + 2000 + 1);
    std::string more = Texts().moreResults;
    more.replace(more.find("%1"), 2, "2096");
    EXPECT_EQ(FromQt(codePage_, listed.back()), more);
}

}  // namespace
}  // namespace kova::testing
