// The target ends part-way through an operation of the window: killed and
// reaped right after a chosen read or write of the operation, during one of
// its prompts, or between two ticks of the watch. Each operation must end
// as if the rest of the target's memory were unreadable, close what it
// opened, and leave the window working on another target.
#include <signal.h>

#include <QTest>

#include <chrono>
#include <fstream>
#include <vector>

#include "tests/faults/fault_window.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tools/demo_layout.h"

namespace kova::faults {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using test::ReadFile;

class TargetExitTest : public FaultWindowTest {
  protected:
    void SetUp() override {
        ASSERT_NE(victim_.pid(), 0) << victim_.error();
        ASSERT_NE(survivor_.pid(), 0) << survivor_.error();
        victimPid_ = victim_.pid();
        form_.resize(700, 400);
        form_.show();
        form_.State().TargetPid = static_cast<std::uint32_t>(victimPid_);
        form_.State().ViewAddress = demo::kReadOnlyPage;
        form_.RefreshView();
        ASSERT_TRUE(FirstRow().startsWith("10000000  4B 4F 56 41"));
        descriptors_ = OpenDescriptors();
    }

    void KillVictim() {
        ::kill(victimPid_, SIGKILL);
        victim_.WaitForExit();
    }

    void KillVictimAfter(FaultApi::Kind kind, int nth) {
        api_.After(kind, nth, [this] { KillVictim(); });
    }

    // What every case ends with: the target was ended part-way, the window
    // holds nothing more than before, asked nothing unexpected, and can
    // still choose another process and show its memory.
    void ExpectSurvived() {
        EXPECT_EQ(victim_.pid(), 0) << "the target did not end during the operation";
        EXPECT_EQ(OpenDescriptors(), descriptors_);
        EXPECT_TRUE(DescriptorsOf(victimPid_).empty());
        EXPECT_TRUE(dialogs_.AllAnswersUsed());
        EXPECT_EQ(title_.Get(), "KOVA");

        ASSERT_TRUE(ChooseProcess(survivor_.pid(), "kova-demo-target"));
        EXPECT_EQ(form_.State().TargetPid, static_cast<std::uint32_t>(survivor_.pid()));
        // It maps above 4 GiB too, so it opens in the 64-bit view.
        Trigger("mi64BitView");
        Trigger("miJump");
        EXPECT_TRUE(Items("lbRegion").contains("10000000-10000FFF(00001000)"));
        form_.State().ViewAddress = demo::kReadOnlyPage;
        form_.RefreshView();
        EXPECT_TRUE(FirstRow().startsWith("10000000  4B 4F 56 41"));
    }

    test::DemoProcess victim_;
    test::DemoProcess survivor_;
    pid_t victimPid_ = 0;
    std::vector<std::string> descriptors_;
    TempDir dir_;
    // A target that ends must not turn an operation into a hang.
    Watchdog watchdog_{std::chrono::seconds(120), "a target-exit test"};
};

TEST_F(TargetExitTest, DuringARangeSearch) {
    SetRange("10000000", "FFFFDFFF");
    dialogs_.AnswerQuery("4B 4F 56 41");
    // The first read delivers the r-- and rw- pages; the scan then goes on
    // over the rest of the 4 GiB with the target gone.
    KillVictimAfter(FaultApi::Read, 1);
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Items("lbResults"), (QStringList{"Cancel", "10000000", "10001000"}));
    EXPECT_TRUE(List("lbResults")->isVisible());
    EXPECT_GT(api_.Count(FaultApi::Read), 1) << "the scan went on after the end";
    ExpectSurvived();
}

TEST_F(TargetExitTest, DuringARefinePass) {
    SetRange("10000000", "10003FFF");
    dialogs_.AnswerQuery("4B 4F 56 41");
    Trigger("miRangeSearchHex");
    ASSERT_EQ(Items("lbResults"), (QStringList{"Cancel", "10000000", "10001000"}));
    // The refine reads the results last to first: 10001000 is read before
    // the end and kept, 10000000 after it.
    dialogs_.AnswerQuery("4B 4F 56 41");
    KillVictimAfter(FaultApi::Read, 1);
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Items("lbResults"), (QStringList{"Cancel", "10001000"}));
    ExpectSurvived();
}

TEST_F(TargetExitTest, DuringASave) {
    SetRange("10000000", "10003FFF");
    const auto file = dir_ / "saved.bin";
    dialogs_.AnswerFile(file);
    KillVictimAfter(FaultApi::Read, 1);
    Trigger("miSaveToFile");
    const ByteVector saved = ReadFile(file);
    ASSERT_EQ(saved.size(), 0x4000u) << "the save runs to the end of the range";
    std::size_t wrong = 0;
    for (std::uint32_t offset = 0; offset < saved.size(); ++offset) {
        const std::uint8_t expected = offset < kPageSize ? demo::ReadOnlyByte(offset) : 0;
        wrong += saved[offset] != expected ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "the page read before the end, then zeros";
    EXPECT_TRUE(dialogs_.CallsOf<testing::NoticeCall>().empty());
    ExpectSurvived();
}

TEST_F(TargetExitTest, DuringALoad) {
    SetRange("FFFFD000", "FFFFFFFF");  // three writable pages, three pieces
    const auto file = dir_ / "load.bin";
    std::ofstream(file, std::ios::binary) << std::string(0x3000, '\x5A');
    dialogs_.AnswerFile(file);
    ByteVector firstPiece;
    api_.After(FaultApi::Write, 1, [&] {
        firstPiece = PeekMemory(victimPid_, demo::kTopMapping, kPageSize);
        KillVictim();
    });
    Trigger("miLoadFromFile");
    EXPECT_EQ(firstPiece, ByteVector(kPageSize, 0x5A)) << "the first piece landed";
    EXPECT_EQ(api_.Count(FaultApi::Write), 3) << "the other pieces were tried";
    EXPECT_TRUE(dialogs_.CallsOf<testing::NoticeCall>().empty());
    ExpectSurvived();
}

TEST_F(TargetExitTest, DuringAnEditPrompt) {
    const QString shown = ViewText();
    dialogs_.AnswerQuery("10001010");
    dialogs_.AnswerQuery("DE AD");
    int prompts = 0;
    // The target ends while the second prompt, offering the bytes read, is up.
    dialogs_.WhileOpen([&] {
        if (++prompts == 2) {
            KillVictim();
        }
    });
    Trigger("miEditHex");
    dialogs_.WhileOpen(nullptr);
    ByteVector offered;
    for (std::uint32_t offset = 0x10; offset < 0x18; ++offset) {
        offered.push_back(demo::ReadWriteByte(offset));
    }
    const auto queries = dialogs_.CallsOf<testing::QueryCall>();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1].prompt, "10001010");
    EXPECT_EQ(queries[1].text, BytesToHex(offered)) << "read while the target ran";
    EXPECT_EQ(api_.Count(FaultApi::Write), 1);
    EXPECT_EQ(ViewText(), shown) << "the redraw finds no target";
    ExpectSurvived();
}

TEST_F(TargetExitTest, BetweenTwoWatchTicks) {
    Trigger("miWatch");
    const int opens = api_.Count(FaultApi::Open);
    ASSERT_TRUE(QTest::qWaitFor([&] { return api_.Count(FaultApi::Open) > opens; }, 10000))
        << "no first tick";
    const QString shown = ViewText();
    KillVictim();
    const int ended = api_.Count(FaultApi::Open);
    ASSERT_TRUE(QTest::qWaitFor([&] { return api_.Count(FaultApi::Open) > ended; }, 10000))
        << "no tick after the end";
    Trigger("miWatch");
    EXPECT_EQ(ViewText(), shown);
    EXPECT_FALSE(form_.State().WatchBusy);
    ExpectSurvived();
}

}  // namespace
}  // namespace kova::faults
