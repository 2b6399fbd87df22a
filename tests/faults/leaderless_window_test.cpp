// A process whose main thread has ended, through the window as a user meets
// it: listed by its name, chosen, its pages jumped to and shown, a pattern
// found, a byte edited and seen by the process itself.
#include <QPlainTextEdit>

#include <string>
#include <vector>

#include "tests/faults/fault_window.h"
#include "tests/target/leaderless_process.h"
#include "tools/demo_layout.h"

namespace kova::faults {
namespace {

using ByteVector = std::vector<std::uint8_t>;

class LeaderlessWindowTest : public FaultWindowTest {
  protected:
    void SetUp() override {
        ASSERT_NE(target_.pid(), 0) << target_.error();
        form_.resize(700, 400);
        form_.show();
    }

    test::LeaderlessProcess target_;
};

TEST_F(LeaderlessWindowTest, IsChosenShownSearchedAndEditedAsAnyOther) {
    ASSERT_TRUE(ChooseProcess(target_.pid(), "kova-leaderless-target"))
        << "listed by its program's name";
    EXPECT_EQ(form_.windowTitle(), "KOVA kova-leaderless-target");
    // Its threads' stacks and libraries lie above 4 GiB.
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64);
    Trigger("mi64BitView");

    Trigger("miJump");
    const QString page = "10001000-10001FFF(00001000)";
    const int row = static_cast<int>(Items("lbRegion").indexOf(page));
    ASSERT_GT(row, 1) << Items("lbRegion").join(" | ").toStdString();
    List("lbRegion")->setCurrentRow(row);
    EXPECT_EQ(form_.State().ViewAddress, demo::kReadWritePage);
    EXPECT_TRUE(FirstRow().startsWith("10001000  4B 4F 56 41 20 57 52 49 54 41 42 4C 45"))
        << FirstRow().toStdString();

    // "KOVA WRITABLE PAGE", found from the view's start by a range search.
    dialogs_.AnswerQuery("WRITABLE");
    Trigger("miRangeSearchString");
    EXPECT_EQ(Items("lbResults"), (QStringList{"Cancel", "10001005"}));
    List("lbResults")->setCurrentRow(0);

    dialogs_.AnswerQuery("10001005");
    dialogs_.AnswerQuery("4C 49 56 45");  // "LIVE"
    Trigger("miEditHex");
    const ByteVector seen = target_.ReadWritePage();
    ASSERT_EQ(seen.size(), kPageSize);
    EXPECT_EQ(std::string(seen.begin(), seen.begin() + 18), "KOVA LIVEABLE PAGE");
    EXPECT_TRUE(FirstRow().startsWith("10001000  4B 4F 56 41 20 4C 49 56 45"))
        << FirstRow().toStdString();
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

}  // namespace
}  // namespace kova::faults
