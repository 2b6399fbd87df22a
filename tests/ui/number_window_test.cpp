// Range Search Number and its list through the window, on a simulated
// target with scripted dialogs: a known value found and narrowed, an
// unknown one followed, the list's "(N more)", Undo back to the first pass,
// the notices that change nothing, the settings locked while numbers are
// listed, and lists of both kinds narrowed by the other kind of search.
#include <QAction>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>

#include <filesystem>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "tests/support/files.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/small_disk.h"
#include "tests/support/window_driver.h"

namespace kova::testing {
namespace {

using ByteVector = std::vector<std::uint8_t>;

constexpr ProcessId kPid = 0x42;
constexpr Address kData = 0x00500000;   // rw-, three pages
constexpr Address kCode = 0x00600000;   // r--, holds the same values
constexpr Address kZeros = 0x00700000;  // rw-, three pages of zeros

class NumberWindowTest : public ::testing::Test {
  protected:
    // Lists go to folder; a temporary folder of this test's when empty.
    explicit NumberWindowTest(std::filesystem::path folder = {})
        : storeFolder_(folder.empty() ? folder_.path() : std::move(folder)) {
        ByteVector data(3 * 0x1000, 0x11);
        Put(data, 0x010, 1000);
        Put(data, 0x100, 1000);
        Put(data, 0xFFE, 1000);  // across the page boundary, not aligned
        Put(data, 0x2000, 1000);
        Put(data, 0x2F00, 7);
        ByteVector code(0x1000, 0x11);
        Put(code, 0x010, 1000);
        auto& process = api_.AddProcess(kPid, "game");
        process.AddRegion(kData, 3 * 0x1000, target::PAGE_READWRITE, target::MEM_COMMIT, data);
        process.AddRegion(kCode, 0x1000, target::PAGE_READONLY, target::MEM_COMMIT, code);
        process.AddRegion(kZeros, 3 * 0x1000, target::PAGE_READWRITE, target::MEM_COMMIT, 0);
        form_.resize(700, 400);
        form_.State().TargetPid = kPid;
        SetRange(form_, dialogs_, "500000", "6FFFFF");
    }

    static void Put(ByteVector& bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    void Set(Address address, std::uint32_t value) {
        ByteVector bytes(4);
        Put(bytes, 0, value);
        api_.FindProcess(kPid)->Poke(address, bytes);
    }

    // Runs Range Search Number with the answer typed.
    void Search(const std::string& typed) {
        dialogs_.AnswerQuery(typed);
        Trigger(form_, "miRangeSearchNumber");
    }

    QListWidget* List() { return form_.findChild<QListWidget*>("lbResults"); }
    QStringList Listed() { return Items(List()); }
    std::vector<NoticeCall> Notices() const { return dialogs_.CallsOf<NoticeCall>(); }
    bool Enabled(const char* item) { return form_.findChild<QAction*>(item)->isEnabled(); }

    test::TempDir folder_;
    std::filesystem::path storeFolder_;
    target::SimulatedProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{[this] {
        MainFormServices services = SimulatedSystemServices(api_, dialogs_, title_, codePage_);
        // Tiny, so that every list with more than a few results is on disk.
        services.stores = {.folder = storeFolder_, .memoryLimit = 256};
        return services;
    }()};
};

TEST_F(NumberWindowTest, AKnownValueIsFoundInWritableMemoryAndNarrowedToTheOneThatFollowed) {
    Search("1000");
    const auto prompt = dialogs_.CallsOf<QueryCall>().back();
    EXPECT_EQ(prompt.caption, "Range Search Number");
    EXPECT_EQ(prompt.prompt, "Input Number");
    EXPECT_EQ(prompt.text, "") << "nothing typed before";
    EXPECT_EQ(Listed(),
              (QStringList{"Cancel", "00500010  1000", "00500100  1000", "00502000  1000"}))
        << "aligned, writable and in the range only";
    EXPECT_TRUE(List()->isVisible() || !form_.isVisible());
    EXPECT_EQ(title_.Get(), "KOVA");

    Set(kData + 0x100, 1001);
    Set(kData + 0x2000, 999);
    Search("1001");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().text, "1000") << "the last expression offered";
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500100  1001"}));

    List()->setCurrentRow(1);
    EXPECT_EQ(form_.State().ViewAddress, kData + 0x100);
    EXPECT_TRUE(List()->isHidden());
    EXPECT_TRUE(Notices().empty());
}

TEST_F(NumberWindowTest, AnUnknownValueIsFollowedByHowItChanges) {
    Trigger(form_, "miByte1");
    SetRange(form_, dialogs_, "502F00", "502F03");
    Search("?");
    EXPECT_EQ(Listed(),
              (QStringList{"Cancel", "00502F00  7", "00502F01  0", "00502F02  0", "00502F03  0"}));
    api_.FindProcess(kPid)->Poke(kData + 0x2F00, ByteVector{9, 0, 0xFF, 0});
    Search("+");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00502F00  9"}));
    Search("=");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00502F00  9"}));
    api_.FindProcess(kPid)->Poke(kData + 0x2F00, ByteVector{4});
    Search("- 5");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00502F00  4"}));
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Search("!=");
    EXPECT_EQ(Listed(), QStringList{"Cancel"}) << "nothing changed since";
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices().back().message, "Not Found");
}

TEST_F(NumberWindowTest, MoreThanTwoThousandResultsEndWithHowManyMore) {
    SetRange(form_, dialogs_, "700000", "702FFF");
    Search("0");
    const QStringList listed = Listed();
    ASSERT_EQ(listed.size(), 1 + 2000 + 1);
    EXPECT_EQ(listed[1], "00700000  0");
    EXPECT_EQ(listed[2000], "00701F3C  0");
    EXPECT_EQ(listed.back(), "(1072 more)");
    // It acts as Cancel.
    form_.State().ViewAddress = 0x1230;
    List()->setCurrentRow(2001);
    EXPECT_EQ(form_.State().ViewAddress, 0x1230u);
    EXPECT_TRUE(List()->isHidden());
    EXPECT_TRUE(Notices().empty()) << "no limit: no Too Many Results";
}

// A list shown after a pass starts at its top, wherever the last one was
// left: its first results are the ones in sight.
TEST_F(NumberWindowTest, AListShownAnewStartsAtItsTop) {
    form_.show();
    SetRange(form_, dialogs_, "700000", "702FFF");
    Search("0");
    ASSERT_TRUE(List()->isVisible());
    QScrollBar* bar = List()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "more results than the list shows at once";
    QTest::keyClick(List(), Qt::Key_End);
    ASSERT_TRUE(List()->isHidden()) << "End chose the last item";
    for (const char* shown : {"miRangeSearchNumber", "miUndoResults", "miShowResults"}) {
        SCOPED_TRACE(shown);
        if (std::string_view(shown) == "miRangeSearchNumber") {
            dialogs_.AnswerQuery("0");
        }
        Trigger(form_, shown);
        ASSERT_TRUE(List()->isVisible());
        EXPECT_EQ(bar->value(), 0);
        QTest::keyClick(List(), Qt::Key_End);
    }
}

TEST_F(NumberWindowTest, UndoGoesBackThroughEveryPassToTheFirst) {
    Search("1000");
    Set(kData + 0x10, 5);
    Search("1000");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Search("!= 1000");
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    const QStringList afterFirst{"Cancel", "00500010  1000", "00500100  1000", "00502000  1000"};
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500100  1000", "00502000  1000"}));
    EXPECT_TRUE(List()->isVisible() || !form_.isVisible());
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), afterFirst);
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), afterFirst) << "nothing before the first pass";

    // A refine from there starts a new line of passes.
    Search("5");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  5"}));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), afterFirst);
    Trigger(form_, "miClearResults");
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
}

// A pass that keeps nothing says so: an empty list alone reads as a value
// that is not there. The list it narrowed comes back with Undo, and the
// next pass scans the range anew.
TEST_F(NumberWindowTest, APassThatKeepsNothingSaysNotFound) {
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Search("123456");
    ASSERT_EQ(Notices().size(), 1u) << "a first pass that finds nothing";
    EXPECT_EQ(Notices()[0].message, "Not Found");
    EXPECT_EQ(Notices()[0].caption, "KOVA") << "the title is back when it shows";
    EXPECT_TRUE(List()->isHidden());

    Search("1000");
    ASSERT_EQ(Listed().size(), 4);
    List()->setCurrentRow(0);
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Search("999");
    ASSERT_EQ(Notices().size(), 2u) << "a refine that keeps nothing";
    EXPECT_EQ(Notices()[1].message, "Not Found");
    EXPECT_TRUE(List()->isHidden()) << "no empty list shown over the dump";
    EXPECT_TRUE(Enabled("miBytes2")) << "nothing listed: the settings are free again";
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(),
              (QStringList{"Cancel", "00500010  1000", "00500100  1000", "00502000  1000"}));

    Trigger(form_, "miClearResults");
    Search("1000");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Search("999");
    Set(kData + 0x10, 999);
    Search("999");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  999"}))
        << "after an empty pass the range is scanned anew";
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

// The prompts for a number's address offer the result chosen last, not the
// start of its row that the view shows, for as long as the view stays at
// that row; Edit Hex and Edit String offer the view address as ever.
TEST_F(NumberWindowTest, NumberPromptsOfferTheResultChosenWhileTheViewShowsItsRow) {
    // An unaligned result is where the difference shows: Every Byte finds
    // the value across the page boundary at 00500FFE.
    Trigger(form_, "miEveryByte");
    Search("1000");
    const QStringList listed = Listed();
    const int unaligned = static_cast<int>(listed.indexOf("00500FFE  1000"));
    ASSERT_GT(unaligned, 0) << listed.join(", ").toStdString();
    List()->setCurrentRow(unaligned);
    ASSERT_EQ(form_.State().ViewAddress, kData + 0xFF0) << "the view at the result's row";
    struct Offer {
        const char* item;
        const char* offered;
    };
    const Offer offers[] = {
        {"miEditNumber", "00500FFE"},
        {"miHoldNumber", "00500FFE"},
        {"miEditHex", "00500FF0"},
        {"miEditString", "00500FF0"},
    };
    for (const Offer& offer : offers) {
        SCOPED_TRACE(offer.item);
        dialogs_.CancelQuery();
        Trigger(form_, offer.item);
        EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().text, offer.offered);
    }

    // Any other move of the view, and then the view address is offered.
    auto* low = form_.findChild<QScrollBar*>("sbViewLow");
    low->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    ASSERT_EQ(form_.State().ViewAddress, kData + 0x1000);
    dialogs_.CancelQuery();
    Trigger(form_, "miEditNumber");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().text, "00501000");
    low->triggerAction(QAbstractSlider::SliderSingleStepSub);
    dialogs_.CancelQuery();
    Trigger(form_, "miHoldNumber");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().text, "00500FFE") << "back at the result's row";

    // Accepting the offer writes the value itself, not 14 bytes before it.
    dialogs_.AnswerQuery("00500FFE");
    dialogs_.AnswerQuery("4321");
    Trigger(form_, "miEditNumber");
    EXPECT_EQ(api_.FindProcess(kPid)->Peek(kData + 0xFFE, 4), (ByteVector{0xE1, 0x10, 0, 0}));
    EXPECT_EQ(api_.FindProcess(kPid)->Peek(kData + 0xFF0, 2), (ByteVector{0x11, 0x11}));
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

// Another process's memory is not the one the lists were made of: choosing
// it empties them and their Undo, as Clear Result(s) does. The same process
// chosen again keeps them; a new process under the same id does not.
TEST_F(NumberWindowTest, ChoosingAnotherProcessEmptiesTheNumberListsAndTheirUndo) {
    constexpr ProcessId kOther = 0x43;
    api_.AddProcess(kOther, "other")
        .AddRegion(kData, 3 * 0x1000, target::PAGE_READWRITE, target::MEM_COMMIT, 0);
    ChooseProcess(form_, kPid);
    SetRange(form_, dialogs_, "500000", "6FFFFF");
    Search("1000");
    Set(kData + 0x10, 5);
    Search("1000");
    ChooseProcess(form_, kPid);
    EXPECT_EQ(Listed().size(), 3) << "the same process keeps its lists";
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed().size(), 4);
    List()->setCurrentRow(0);

    ChooseProcess(form_, kOther);
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
    EXPECT_TRUE(Enabled("miBytes2")) << "nothing listed: the settings are free again";
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), QStringList{"Cancel"}) << "nothing to go back to";
    SetRange(form_, dialogs_, "500000", "6FFFFF");
    api_.FindProcess(kOther)->Poke(kData + 0x20, ByteVector{0xE8, 0x03, 0, 0});
    Search("1000");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500020  1000"}))
        << "the next pass is a first pass over the new process";

    // The same id, now another process.
    api_.RemoveProcess(kOther);
    api_.AddProcess(kOther, "other")
        .AddRegion(kData, 3 * 0x1000, target::PAGE_READWRITE, target::MEM_COMMIT, 0);
    ChooseProcess(form_, kOther);
    EXPECT_EQ(Listed(), QStringList{"Cancel"});
}

TEST_F(NumberWindowTest, InvalidNumbersAndMissingEarlierValuesChangeNothing) {
    struct Case {
        const char* typed;
        const char* notice;
    };
    const Case cases[] = {
        {"abc", "Invalid Number"},  {"4294967296", "Invalid Number"}, {"1.5", "Invalid Number"},
        {"3..1", "Invalid Number"}, {"+", "No Earlier Values"},       {"- 1", "No Earlier Values"},
        {"=", "No Earlier Values"}, {"!=", "No Earlier Values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        Search(c.typed);
        ASSERT_FALSE(Notices().empty());
        EXPECT_EQ(Notices().back().message, c.notice);
        EXPECT_EQ(Listed(), QStringList{"Cancel"});
        EXPECT_TRUE(List()->isHidden());
    }
    // The same on a pattern list, which holds no values.
    dialogs_.AnswerQuery("E8 03 00 00");
    Trigger(form_, "miRangeSearchHex");
    const QStringList patterns = Listed();
    ASSERT_EQ(patterns.size(), 6) << "every match: unaligned and read-only ones too";
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Search("+");
    EXPECT_EQ(Notices().back().message, "No Earlier Values");
    EXPECT_EQ(Listed(), patterns);
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

TEST_F(NumberWindowTest, EachKindOfSearchNarrowsTheOtherKindsList) {
    // A number refine of a pattern list reads the numbers at its addresses,
    // wherever they lie.
    dialogs_.AnswerQuery("E8 03 00 00");
    Trigger(form_, "miRangeSearchHex");
    Set(kData + 0x100, 1);
    Search("1000");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  1000", "00500FFE  1000", "00502000  1000",
                                     "00600010  1000"}));
    // A pattern refine of a number list makes it a pattern list again.
    dialogs_.AnswerQuery("E8 03 00 00");
    Trigger(form_, "miRangeSearchHex");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010", "00500FFE", "00502000", "00600010"}));
    EXPECT_TRUE(Enabled("miFloat"));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed().size(), 5);
    EXPECT_TRUE(Listed()[1].endsWith("  1000"));
}

TEST_F(NumberWindowTest, TheViewKeepsOnlyTheNumbersItCanName) {
    constexpr Address kHigh = 0x4B0000000000;
    ByteVector high(0x1000, 0);
    Put(high, 0x10, 1000);
    api_.FindProcess(kPid)->AddRegion(kHigh, 0x1000, target::PAGE_READWRITE, target::MEM_COMMIT,
                                      high);
    Trigger(form_, "mi64BitView");
    Search("1000");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "000000500010  1000", "000000500100  1000",
                                     "000000502000  1000", "4B0000000010  1000"}));
    Set(kData + 0x100, 1);
    Search("1000");
    EXPECT_EQ(Listed().size(), 4);
    // The 32-bit view cannot name what lies above 4 GiB: gone from the list
    // and from the lists Undo goes back to.
    Trigger(form_, "mi64BitView");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  1000", "00502000  1000"}));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(),
              (QStringList{"Cancel", "00500010  1000", "00500100  1000", "00502000  1000"}));
    // Back in the 64-bit view everything it lists is still there.
    Trigger(form_, "mi64BitView");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "000000500010  1000", "000000500100  1000",
                                     "000000502000  1000"}));
}

TEST_F(NumberWindowTest, TheNumberSettingsAreLockedWhileNumbersAreListed) {
    const char* const items[] = {"miByte1",  "miBytes2",   "miBytes4",    "miBytes8",   "miFloat",
                                 "miDouble", "miUnsigned", "miBigEndian", "miEveryByte"};
    Search("1000");
    for (const char* item : items) {
        EXPECT_FALSE(Enabled(item)) << item;
    }
    Trigger(form_, "miClearResults");
    for (const char* item : items) {
        EXPECT_TRUE(Enabled(item)) << item;
    }
}

TEST_F(NumberWindowTest, EveryByteFindsTheValuesBetweenTheAlignedOnes) {
    Trigger(form_, "miEveryByte");
    SetRange(form_, dialogs_, "500000", "502FFF");
    Search("1000");
    EXPECT_EQ(Listed(), (QStringList{"Cancel", "00500010  1000", "00500100  1000", "00500FFE  1000",
                                     "00502000  1000"}));
}

// The files of this process open in folder, deleted or never named.
int FilesOpenIn(const std::filesystem::path& folder) {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        count += !error && target.starts_with(folder.string() + "/") ? 1 : 0;
    }
    return count;
}

TEST_F(NumberWindowTest, ListsOnDiskLeaveNoFileBehind) {
    SetRange(form_, dialogs_, "700000", "702FFF");
    Search("?");
    EXPECT_EQ(Listed().back(), "(1072 more)");
    EXPECT_GE(FilesOpenIn(folder_.path()), 1) << "on disk, past the memory limit";
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path())) << "the store's file has no name";
    Search("=");
    Search("=");
    Trigger(form_, "miClearResults");
    EXPECT_EQ(FilesOpenIn(folder_.path()), 0) << "every pass's file closed with the list";
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

// A file system of 8 KiB, made before the window that keeps its lists there.
struct EightKiBDisk {
    test::SmallDisk disk_{"8k"};
};

class FullDiskNumberTest : protected EightKiBDisk, public NumberWindowTest {
  protected:
    FullDiskNumberTest() : NumberWindowTest(disk_.path()) {}
    void SetUp() override {
        if (!disk_.Mounted()) {
            GTEST_SKIP() << disk_.error();
        }
    }
};

TEST_F(FullDiskNumberTest, APassTheDiskCannotHoldSaysSoAndKeepsTheList) {
    SetRange(form_, dialogs_, "700000", "702FFF");
    // "?" needs the 12 KiB of the range: refused before anything is written.
    dialogs_.AnswerQuery("?");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(form_, "miRangeSearchNumber");
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices().back().message, "Not Enough Space");
    // 3072 results of 8 bytes each do not fit either: the disk fills midway.
    dialogs_.AnswerQuery("0");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(form_, "miRangeSearchNumber");
    ASSERT_EQ(Notices().size(), 2u);
    EXPECT_EQ(Notices().back().message, "Not Enough Space");
    auto* list = form_.findChild<QListWidget*>("lbResults");
    EXPECT_EQ(Items(list), QStringList{"Cancel"});
    EXPECT_EQ(FilesOpenIn(disk_.path()), 0) << "the failed pass's file is gone";
    EXPECT_EQ(title_.Get(), "KOVA");

    // What fits still does.
    SetRange(form_, dialogs_, "500000", "6FFFFF");
    dialogs_.AnswerQuery("1000");
    Trigger(form_, "miRangeSearchNumber");
    const QStringList found{"Cancel", "00500010  1000", "00500100  1000", "00502000  1000"};
    EXPECT_EQ(Items(list), found);
    EXPECT_EQ(Notices().size(), 2u);
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

}  // namespace
}  // namespace kova::testing
