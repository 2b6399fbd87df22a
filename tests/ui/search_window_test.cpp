// The searches through the window: prompts, the two notices and their
// captions, the view's move to a hit, and the result list with its refine
// pass, on a simulated target.
#include <QAction>
#include <QListWidget>
#include <QPlainTextEdit>

#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"

namespace kova::testing {
namespace {

using namespace kova::target;

constexpr std::uint32_t kPid = 0x20;

// Puts one simulated process with two pages of zeros behind the window, with the pattern DE AD BE
// EF planted twice. The tests rely on those exact places and on the zeros around them.
class SearchWindowTest : public MainFormTest {
  protected:
    // Points to the process that api_ holds; it is null until SetUp has added it.
    SimulatedProcess* process_ = nullptr;

    void SetUp() override {
        api_.SetSystemBounds(0x00010000, 0x7FFEFFFF);
        process_ = &api_.AddProcess(kPid, "game");
        process_->AddRegion(0x00400000, 0x2000, PAGE_READWRITE, MEM_COMMIT, 0x00);
        Poke(0x00400123, {0xDE, 0xAD, 0xBE, 0xEF});
        // Two bytes end the first page and two begin the second, so a search that took each page
        // alone would miss this match.
        Poke(0x00400FFE, {0xDE, 0xAD, 0xBE, 0xEF});  // straddles a page boundary
        Form().resize(700, 300);
        Form().show();
        // The state is set directly rather than through the process dialog, so the view has to be
        // refreshed by hand afterwards.
        Form().State().TargetPid = kPid;
        Form().State().ViewAddress = 0x00400000;
        Form().RefreshView();
    }

    void Poke(std::uint32_t address, std::vector<std::uint8_t> bytes) {
        process_->Poke(address, bytes);
    }
    // This name hides the free function inside the class, which is why the call needs its
    // namespace.
    void Trigger(const char* item) { testing::Trigger(Form(), item); }
    QStringList Results() { return testing::Items(Form().findChild<QListWidget*>("lbResults")); }
};

TEST_F(SearchWindowTest, SearchHexMovesTheViewToEachHitInTurn) {
    dialogs_.AnswerQuery("de ad be ef");
    Trigger("miSearchHex");
    // The hit at 00400123 lies in the row that starts at 00400120.
    EXPECT_EQ(Form().State().ViewAddress, 0x00400120u) << "the hit's row";
    EXPECT_EQ(Form().State().PatternLength, 4);
    // The search goes on from behind the last hit, not from the view's address: starting at
    // 00400120 would find 00400123 again.
    Trigger("miSearchNext");
    EXPECT_EQ(Form().State().ViewAddress, 0x00400FF0u) << "a match across a page boundary";
    EXPECT_EQ(title_.Get(), "KOVA");

    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger("miSearchNext");
    const auto notices = dialogs_.CallsOf<NoticeCall>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "Not Found");
    EXPECT_EQ(notices[0].caption, "KOVA");
    // The search does not wrap round: the first match is still in memory, yet the result is Not
    // Found and the view stays.
    EXPECT_EQ(Form().State().ViewAddress, 0x00400FF0u);
}

TEST_F(SearchWindowTest, ThePromptsOfferTheCurrentPatternInTheirForm) {
    dialogs_.AnswerQuery("41 00 42");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);  // not found
    Trigger("miSearchHex");
    // One cancel for each of the two prompts opened below.
    dialogs_.CancelQuery();
    dialogs_.CancelQuery();
    Trigger("miSearchString");
    Trigger("miRangeSearchHex");
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[0].caption, "Search Hex");
    EXPECT_EQ(prompts[0].prompt, "Input Hex");
    EXPECT_EQ(prompts[0].text, "");
    EXPECT_EQ(prompts[1].caption, "Search String");
    EXPECT_EQ(prompts[1].prompt, "Input String");
    // The zero byte is offered as A5 in text. The literal is split because B is a hex digit and
    // would otherwise be read as part of the escape.
    EXPECT_EQ(prompts[1].text,
              "A\xA5"
              "B");
    EXPECT_EQ(prompts[2].caption, "Range Search Hex");
    EXPECT_EQ(prompts[2].text, "41 00 42");
    EXPECT_EQ(Form().State().PatternLength, 3) << "Cancel keeps the pattern";
}

TEST_F(SearchWindowTest, AnEmptyAnswerEmptiesThePatternAndSearchesNothing) {
    dialogs_.AnswerQuery("DEAD");
    Trigger("miSearchHex");
    const Address view = Form().State().ViewAddress;
    // An empty answer is not a cancel: it replaces the pattern with one of length 0, where Cancel
    // would keep the old one.
    dialogs_.AnswerQuery("");
    Trigger("miSearchString");
    EXPECT_EQ(Form().State().PatternLength, 0);
    EXPECT_EQ(Form().State().ViewAddress, view);
    Trigger("miSearchNext");  // nothing to search for: no notice either
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

TEST_F(SearchWindowTest, SearchNextBeforeAnyPatternDoesNothing) {
    // Drawing the view in SetUp may already have made calls; clearing the log leaves only those
    // made by Search Next.
    api_.ClearCallLog();
    Trigger("miSearchNext");
    EXPECT_TRUE(api_.CallLog().empty());
    EXPECT_TRUE(dialogs_.Calls().empty());
}

TEST_F(SearchWindowTest, AFailedOpenShowsNothingAndLeavesTheTitle) {
    // TargetPid still names the process, so both searches start with a target that can no longer
    // be opened.
    api_.RemoveProcess(kPid);
    dialogs_.AnswerQuery("DE AD");
    Trigger("miSearchHex");
    dialogs_.AnswerQuery("DE AD");
    Trigger("miRangeSearchHex");
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
    EXPECT_EQ(title_.Get(), "KOVA");
    EXPECT_FALSE(Form().findChild<QListWidget*>("lbResults")->isVisible());
}

TEST_F(SearchWindowTest, RangeSearchListsEveryMatchAndRefinesAfterAChange) {
    // From/To asks for the first address and then the last, so the two answers are queued in that
    // order.
    dialogs_.AnswerQuery("00400000");
    dialogs_.AnswerQuery("00401FFF");
    Trigger("miFromTo");
    dialogs_.AnswerQuery("DEADBEEF");
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Results(), (QStringList{"Cancel", "00400123", "00400FFE"}));
    EXPECT_TRUE(Form().findChild<QListWidget*>("lbResults")->isVisible());
    EXPECT_EQ(title_.Get(), "KOVA");

    // The first result changes; searching again narrows the list.
    Form().findChild<QListWidget*>("lbResults")->setCurrentRow(0);
    // One changed byte is enough to break the match at 00400123; the other match is left alone.
    Poke(0x00400123, {0x00});
    dialogs_.AnswerQuery("DEADBEEF");
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Results(), (QStringList{"Cancel", "00400FFE"}));

    // A result moves the view to its row and hides the list.
    Form().findChild<QListWidget*>("lbResults")->setCurrentRow(1);
    // The hit at 00400FFE is shown from the start of its row, 00400FF0.
    EXPECT_EQ(Form().State().ViewAddress, 0x00400FF0u);
    EXPECT_FALSE(Form().findChild<QListWidget*>("lbResults")->isVisible());
}

TEST_F(SearchWindowTest, TooManyResultsIsCaptionedWithTheAddressBeingScanned) {
    dialogs_.AnswerQuery("00400000");
    dialogs_.AnswerQuery("00401FFF");
    Trigger("miFromTo");
    dialogs_.AnswerQuery("00");  // zeros everywhere: far more than 2000
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger("miRangeSearchHex");
    const auto notices = dialogs_.CallsOf<NoticeCall>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "Too Many Results");
    // Only the four pattern bytes at 00400123 come before it, so the 2000th zero is at offset 1999
    // + 4 = 2003, which is 004007D3.
    EXPECT_EQ(notices[0].caption, "00400000") << "the 2000th zero lies in the first page";
    // The list stops at 2000 results, with Cancel above them.
    EXPECT_EQ(Results().size(), 2001);
    EXPECT_EQ(title_.Get(), "KOVA");
}

// The read before the notice showed the address of its first page; the notice
// is captioned with the page where the 2000th zero was found, and the title
// bar shows that page too while the notice is open.
TEST_F(SearchWindowTest, TheTitleBarShowsTheNoticesAddressWhileItIsOpen) {
    // With no zero left in the first page, the count starts in the second. Its first two bytes are
    // BE EF, so the 2000th zero is at 004017D1 and the caption must name page 00401000.
    Poke(0x00400000, std::vector<std::uint8_t>(0x1000, 0x11));
    dialogs_.AnswerQuery("00400000");
    dialogs_.AnswerQuery("00401FFF");
    Trigger("miFromTo");
    dialogs_.AnswerQuery("00");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    QString shownWhileOpen;
    // The title has to be read while the notice is open, because the window puts the usual one
    // back once the search ends.
    dialogs_.WhileOpen([&] { shownWhileOpen = Form().windowTitle(); });
    Trigger("miRangeSearchHex");
    ASSERT_EQ(dialogs_.CallsOf<NoticeCall>().size(), 1u);
    EXPECT_EQ(dialogs_.CallsOf<NoticeCall>()[0].caption, "00401000");
    EXPECT_EQ(shownWhileOpen, "00401000");
}

}  // namespace
}  // namespace kova::testing
