// Pointer Scan and Pointer Rescan through the window, on a simulated game
// with scripted dialogs, in each build's texts: the prompts and what they
// take, the chains in the result list and Undo, a chain chosen into the
// address list, the rescan in the game started anew, Escape during a scan,
// and what a scan that finds nothing or lacks room leaves.
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "target/forwarding_process_api.h"
#include "tests/support/files.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/small_disk.h"
#include "tests/support/window_driver.h"
#include "ui/address_table_model.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

using ByteVector = std::vector<std::uint8_t>;

constexpr ProcessId kPid = 0x42;
constexpr ProcessId kRestarted = 0x43;
constexpr Address kImage = 0x555500000000;  // the game's file, its data at +2000
constexpr Address kMoved = 0x561200000000;  // where the game starts the next time
constexpr Address kHeap = 0x7F0000000000;
constexpr Address kData = 0x00500000;  // rw-, in no module, no pointer to it

// The game's objects: its global at +2010 points to the first, whose +18
// points to the second, whose +40 is the gold; its global at +2020 points
// to the second too, by chance, this start only. Far enough apart that no
// object lies within a level's offset of another.
struct Layout {
    Address image;
    Address first;
    Address second;
    Address Gold() const { return second + 0x40; }
};
constexpr Layout kFirstStart{kImage, kHeap + 0x100, kHeap + 0x8000};
constexpr Layout kSecondStart{kMoved, kHeap + 0x2100, kHeap + 0xA000};

constexpr char kGoldChain[] = "[[game+2010]+18]+40";
constexpr char kChanceChain[] = "[game+2020]+40";

void PutPointer(target::SimulatedProcess& process, Address at, Address pointer) {
    ByteVector bytes(8);
    std::memcpy(bytes.data(), &pointer, 8);
    process.Poke(at, bytes);
}

void Game(target::SimulatedProcess& process, const Layout& layout, bool chance) {
    process.AddRegion(layout.image, 0x2000, target::PAGE_EXECUTE_READ)
        .NameRegion(layout.image, "/usr/games/game")
        .AddRegion(layout.image + 0x2000, 0x1000, target::PAGE_READWRITE)
        .NameRegion(layout.image + 0x2000, "/usr/games/game")
        .AddRegion(kHeap, 0x10000, target::PAGE_READWRITE)
        .AddRegion(kData, 0x1000, target::PAGE_READWRITE);
    PutPointer(process, layout.image + 0x2010, layout.first);
    PutPointer(process, layout.first + 0x18, layout.second);
    PutPointer(process, layout.image + 0x2020, chance ? layout.second : kHeap + 0x5000);
    process.Poke(layout.Gold(), ByteVector{250, 0, 0, 0});
}

// A process-access interface that, at the first read once armed, has the
// window's thread press keys as a user would, and holds the scan's reads
// of one place (or all its reads but the window thread's) until it has:
// the keys come while the scan runs, whatever the machine's speed. The
// scans tell their progress as they get on, so what is not held must let
// them get on.
class KeysDuringScan : public target::ForwardingProcessApi {
  public:
    using ForwardingProcessApi::ForwardingProcessApi;

    void Arm(QWidget* receiver, std::vector<Qt::Key> keys) {
        receiver_ = receiver;
        keys_ = std::move(keys);
        pressed_ = false;
        armed_ = true;
    }
    bool Pressed() const { return pressed_.load(); }
    // Whether a read waited for the keys longer than a window that looks at
    // them every few hundredths of a second would let it.
    bool Unheard() const { return unheard_.load(); }

    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        if (armed_.exchange(false)) {
            QMetaObject::invokeMethod(
                qApp,
                [this] {
                    for (const Qt::Key key : keys_) {
                        QTest::keyClick(receiver_, key);
                    }
                    pressed_ = true;
                },
                Qt::QueuedConnection);
        }
        // Every worker's read waits for the keys, so the window sees them
        // while the scan does not move on. Bounded, so a window that never
        // sees its events fails the test rather than hanging it.
        const bool held = std::this_thread::get_id() != window_;
        for (int wait = 0; held && !pressed_.load(); ++wait) {
            if (wait == 10000) {
                unheard_ = true;  // the window did not look at its keys
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }

  private:
    const std::thread::id window_ = std::this_thread::get_id();
    QWidget* receiver_ = nullptr;
    std::vector<Qt::Key> keys_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> unheard_{false};
    std::atomic<bool> pressed_{true};
};

class PointerScanWindowTest : public ::testing::Test {
  protected:
    explicit PointerScanWindowTest(std::filesystem::path storeFolder = {})
        : storeFolder_(storeFolder.empty() ? folder_.path() : std::move(storeFolder)) {
        Game(simulated_.AddProcess(kPid, "game"), kFirstStart, true);
        form_.resize(800, 500);
        form_.show();
        QApplication::setActiveWindow(&form_);
        ChooseProcess(form_, kPid);
    }

    QString Qt(const std::string& text) const { return ToQt(codePage_, text); }
    QString Cancel() const { return Qt(Texts().listCancel); }
    QString More(std::uint64_t count) const {
        return Qt(Filled(Texts().moreResults, std::to_string(count)));
    }
    std::string Caption(const char* item) const {
        return FromQt(codePage_, form_.findChild<QAction*>(item)->text());
    }

    void Scan(const std::string& address, const std::string& depth = "5",
              const std::string& offset = "1000") {
        dialogs_.AnswerQuery(address);
        dialogs_.AnswerQuery(depth);
        dialogs_.AnswerQuery(offset);
        Trigger(form_, "miPointerScan");
    }
    void Rescan(const std::string& address) {
        dialogs_.AnswerQuery(address);
        Trigger(form_, "miPointerRescan");
    }
    std::string Hex(Address at) const { return form_.State().Space.Hex(at); }

    QListWidget* List() { return form_.findChild<QListWidget*>("lbResults"); }
    QStringList Listed() { return Items(List()); }
    // The list as Show Result(s) shows it.
    QStringList Shown() {
        Trigger(form_, "miShowResults");
        return Listed();
    }
    bool Enabled(const char* item) { return form_.findChild<QAction*>(item)->isEnabled(); }
    std::vector<NoticeCall> Notices() const { return dialogs_.CallsOf<NoticeCall>(); }
    std::vector<QueryCall> Prompts() const { return dialogs_.CallsOf<QueryCall>(); }
    AddressTableModel* Entries() {
        return static_cast<AddressTableModel*>(
            form_.findChild<QAbstractItemView*>("lvAddressList")->model());
    }
    void ChooseItem(const QString& text) {
        const auto found = List()->findItems(text, ::Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << text.toStdString();
        List()->setCurrentItem(found.front());
    }

    test::TempDir folder_;
    std::filesystem::path storeFolder_;
    target::SimulatedProcessApi simulated_;
    KeysDuringScan api_{simulated_};
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{[this] {
        MainFormServices services = SimulatedSystemServices(api_, dialogs_, title_, codePage_);
        // Tiny, so that a list of more than a few chains is on disk.
        services.stores = {.folder = storeFolder_, .memoryLimit = 256};
        return services;
    }()};
};

TEST_F(PointerScanWindowTest, TheItemsFollowUndoInTheSearchMenuWithTheirKeys) {
    const QList<QAction*> items = form_.findChild<QMenu*>("miSearch")->actions();
    QStringList names;
    for (const QAction* item : items) {
        names << item->objectName();
    }
    const auto undo = names.indexOf("miUndoResults");
    ASSERT_GE(undo, 0);
    EXPECT_EQ(names.mid(undo, 3),
              (QStringList{"miUndoResults", "miPointerScan", "miPointerRescan"}));
    EXPECT_EQ(items[undo + 1]->shortcut(), QKeySequence("Ctrl+P"));
    EXPECT_EQ(items[undo + 2]->shortcut(), QKeySequence("Ctrl+Shift+P"));
    EXPECT_EQ(Caption("miPointerScan"), Texts().miPointerScan);
    EXPECT_EQ(Caption("miPointerRescan"), Texts().miPointerRescan);
    EXPECT_FALSE(Enabled("miPointerRescan")) << "no chains listed";
}

TEST_F(PointerScanWindowTest, TheScanAsksForAnAddressADepthAndAnOffsetAndListsTheChains) {
    form_.State().ViewAddress = kData + 0x20;
    Scan(Hex(kFirstStart.Gold()));
    const auto prompts = Prompts();
    ASSERT_EQ(prompts.size(), 3u);
    const std::string caption = Texts().miPointerScan;
    EXPECT_EQ(prompts[0].caption, caption);
    EXPECT_EQ(prompts[0].prompt, Texts().inputAddress);
    EXPECT_EQ(prompts[0].text, Hex(kData + 0x20)) << "the view address";
    EXPECT_EQ(prompts[1].caption, caption);
    EXPECT_EQ(prompts[1].prompt, Texts().inputDepth);
    EXPECT_EQ(prompts[1].text, "5");
    EXPECT_EQ(prompts[2].caption, caption);
    EXPECT_EQ(prompts[2].prompt, Texts().inputOffset);
    EXPECT_EQ(prompts[2].text, "1000");

    EXPECT_EQ(Listed(), (QStringList{Cancel(), kChanceChain, kGoldChain})) << "shortest first";
    EXPECT_TRUE(List()->isVisible());
    EXPECT_EQ(title_.Get(), "KOVA") << "the progress ended";
    EXPECT_TRUE(Enabled("miPointerRescan"));
    EXPECT_TRUE(Enabled("miBytes2")) << "chains lock no number settings";
    EXPECT_TRUE(Notices().empty());
}

TEST_F(PointerScanWindowTest, TheAddressOfferedIsTheResultChosenLastWhileTheViewShowsIt) {
    dialogs_.AnswerQuery("250");
    Trigger(form_, "miRangeSearchNumber");
    ASSERT_EQ(Listed(), (QStringList{Cancel(), Qt(Hex(kFirstStart.Gold()) + "  250")}));
    List()->setCurrentRow(1);
    Scan(Hex(kFirstStart.Gold()));
    EXPECT_EQ(Prompts()[1].text, Hex(kFirstStart.Gold()));
    // Undo brings back the list the scan replaced.
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), Qt(Hex(kFirstStart.Gold()) + "  250")}));
    EXPECT_FALSE(Enabled("miPointerRescan"));
    EXPECT_FALSE(Enabled("miBytes2")) << "numbers listed again";
}

// What each prompt refuses, and a Cancel at each: nothing is scanned and
// the list stays.
struct Refused {
    const char* name;
    std::vector<const char*> answers;  // the last one refused; none: cancelled there
    bool cancelled;                    // else "Invalid Number" is said
};

void PrintTo(const Refused& refused, std::ostream* os) {
    *os << refused.name;
}

class PointerScanPromptTest : public PointerScanWindowTest,
                              public ::testing::WithParamInterface<Refused> {};

TEST_P(PointerScanPromptTest, NothingChangesAndTheNoticeSaysWhy) {
    const Refused& refused = GetParam();
    dialogs_.AnswerQuery("250");
    Trigger(form_, "miRangeSearchNumber");
    const QStringList before = Listed();
    for (const char* answer : refused.answers) {
        dialogs_.AnswerQuery(answer);
    }
    if (refused.cancelled) {
        dialogs_.CancelQuery();
    }
    if (!refused.cancelled) {
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
    }
    Trigger(form_, "miPointerScan");
    EXPECT_TRUE(dialogs_.AllAnswersUsed()) << "asked no further";
    if (refused.cancelled) {
        EXPECT_TRUE(Notices().empty());
    } else {
        ASSERT_EQ(Notices().size(), 1u);
        EXPECT_EQ(Notices()[0].message, Texts().invalidNumber);
    }
    EXPECT_EQ(Shown(), before);
    EXPECT_FALSE(Enabled("miPointerRescan"));
    EXPECT_EQ(title_.Get(), "KOVA");
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, PointerScanPromptTest,
    ::testing::Values(Refused{"DepthZero", {"7F0000008040", "0"}, false},
                      Refused{"DepthNine", {"7F0000008040", "9"}, false},
                      Refused{"DepthNotANumber", {"7F0000008040", "x"}, false},
                      Refused{"DepthInHex", {"7F0000008040", "0x3"}, false},
                      Refused{"OffsetTooLarge", {"7F0000008040", "5", "10001"}, false},
                      Refused{"OffsetNotHex", {"7F0000008040", "5", "g"}, false},
                      Refused{"OffsetEmpty", {"7F0000008040", "5", ""}, false},
                      Refused{"AddressNotHex", {"gold"}, false},
                      Refused{"AddressPastTheView", {"1000000000000"}, false},
                      Refused{"CancelAtAddress", {}, true},
                      Refused{"CancelAtDepth", {"7F0000008040"}, true},
                      Refused{"CancelAtOffset", {"7F0000008040", "5"}, true}),
    [](const ::testing::TestParamInfo<Refused>& refused) {
        return std::string(refused.param.name);
    });

TEST_F(PointerScanWindowTest, TheBoundsOfDepthAndOffsetAreTaken) {
    // One level, offsets up to 40: only the chance pointer's chain.
    Scan(Hex(kFirstStart.Gold()), "1", "40");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), kChanceChain}));
    // Offset 3F misses it; the gold's own chain needs two levels.
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Scan(Hex(kFirstStart.Gold()), " 8 ", "3F");
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, Texts().notFound);
    Scan(Hex(kFirstStart.Gold()), "2", "10000");
    // The whole heap away: the first object too.
    EXPECT_EQ(Listed(), (QStringList{Cancel(), "[game+2010]+7F40", kChanceChain, kGoldChain}));
    // The prompts offer what was taken last.
    EXPECT_EQ(Prompts().back().text, "3F");
    EXPECT_EQ(Prompts()[Prompts().size() - 2].text, " 8 ");
}

TEST_F(PointerScanWindowTest, AChosenChainGoesToTheAddressListAndTheChainsStayListed) {
    Scan(Hex(kFirstStart.Gold()));
    const Address view = form_.State().ViewAddress;
    ChooseItem(kGoldChain);
    EXPECT_FALSE(List()->isVisible()) << "closed as after any choice";
    ASSERT_EQ(Entries()->rowCount(), 1);
    EXPECT_EQ(Entries()->Text(0, AddressTableModel::Address),
              QString(kGoldChain) + " = " + QString::fromStdString(Hex(kFirstStart.Gold())));
    EXPECT_EQ(Entries()->Text(0, AddressTableModel::Value), "250");
    EXPECT_EQ(Entries()->Text(0, AddressTableModel::Type), Qt(Texts().miBytes4));
    EXPECT_EQ(Entries()->Text(0, AddressTableModel::Description), "");
    EXPECT_EQ(form_.State().ViewAddress, view) << "the view stays";
    EXPECT_EQ(Shown(), (QStringList{Cancel(), kChanceChain, kGoldChain}));

    // In the number settings of the moment.
    Trigger(form_, "miBytes2");
    Trigger(form_, "miShowResults");
    ChooseItem(kChanceChain);
    ASSERT_EQ(Entries()->rowCount(), 2);
    EXPECT_EQ(Entries()->Text(1, AddressTableModel::Type), Qt(Texts().miBytes2));
    EXPECT_TRUE(Notices().empty());
}

TEST_F(PointerScanWindowTest, TheRescanInTheGameStartedAnewKeepsTheChainsThatStillLeadThere) {
    Scan(Hex(kFirstStart.Gold()));
    Game(simulated_.AddProcess(kRestarted, "game"), kSecondStart, false);
    ChooseProcess(form_, kRestarted);
    EXPECT_EQ(Shown(), (QStringList{Cancel(), kChanceChain, kGoldChain}))
        << "the chains stay for the process they are made for";
    ASSERT_TRUE(Enabled("miPointerRescan"));

    form_.State().ViewAddress = kData;
    Rescan(Hex(kSecondStart.Gold()));
    const QueryCall prompt = Prompts().back();
    EXPECT_EQ(prompt.caption, Texts().miPointerRescan);
    EXPECT_EQ(prompt.prompt, Texts().inputAddress);
    EXPECT_EQ(prompt.text, Hex(kData));
    EXPECT_EQ(Listed(), (QStringList{Cancel(), kGoldChain}));
    EXPECT_TRUE(List()->isVisible());
    EXPECT_EQ(title_.Get(), "KOVA");

    ChooseItem(kGoldChain);
    EXPECT_EQ(Entries()->Text(0, AddressTableModel::Address),
              QString(kGoldChain) + " = " + QString::fromStdString(Hex(kSecondStart.Gold())));

    // Undo gives back the whole list, and no further: the lists before
    // the other process went with it.
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), kChanceChain, kGoldChain}));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Shown(), (QStringList{Cancel(), kChanceChain, kGoldChain}));

    // A rescan that keeps nothing says so; Undo brings the chains back.
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Rescan(Hex(kData));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, Texts().notFound);
    EXPECT_EQ(Listed(), (QStringList{Cancel()}));
    EXPECT_FALSE(Enabled("miPointerRescan"));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), kChanceChain, kGoldChain}));
    EXPECT_TRUE(Enabled("miPointerRescan"));
}

TEST_F(PointerScanWindowTest, AnotherProcessEmptiesOtherListsAndTheViewSwitchKeepsChains) {
    dialogs_.AnswerQuery("250");
    Trigger(form_, "miRangeSearchNumber");
    Game(simulated_.AddProcess(kRestarted, "game"), kSecondStart, false);
    ChooseProcess(form_, kRestarted);
    EXPECT_EQ(Shown(), (QStringList{Cancel()})) << "numbers are the other process's";

    Scan(Hex(kSecondStart.Gold()));
    ASSERT_EQ(Listed(), (QStringList{Cancel(), kGoldChain}));
    Trigger(form_, "mi64BitView");
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits32);
    EXPECT_EQ(Shown(), (QStringList{Cancel(), kGoldChain})) << "a chain names no address";
    EXPECT_TRUE(Enabled("miPointerRescan"));
}

TEST_F(PointerScanWindowTest, ANumberOrBytePassWhileChainsAreListedScansTheRangeAndUndoGoesBack) {
    Scan(Hex(kFirstStart.Gold()));
    const QStringList chains = Listed();
    dialogs_.AnswerQuery("250");
    Trigger(form_, "miRangeSearchNumber");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), Qt(Hex(kFirstStart.Gold()) + "  250")}));
    EXPECT_FALSE(Enabled("miPointerRescan"));
    EXPECT_FALSE(Enabled("miBytes2")) << "numbers listed";
    // A refine of those numbers, then back to the chains under them.
    dialogs_.AnswerQuery("=");
    Trigger(form_, "miRangeSearchNumber");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), Qt(Hex(kFirstStart.Gold()) + "  250")}));
    Trigger(form_, "miUndoResults");
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), chains);
    EXPECT_TRUE(Enabled("miPointerRescan"));
    EXPECT_TRUE(Enabled("miBytes2"));

    // The gold's bytes as hex: found over the range, not among the chains.
    dialogs_.AnswerQuery("FA000000");
    Trigger(form_, "miRangeSearchHex");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), Qt(Hex(kFirstStart.Gold()))}));
    EXPECT_FALSE(Enabled("miPointerRescan"));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), chains);

    // A number pass after them that finds nothing is a first pass again.
    dialogs_.AnswerQuery("251");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(form_, "miRangeSearchNumber");
    EXPECT_EQ(Listed(), (QStringList{Cancel()}));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), chains);
}

TEST_F(PointerScanWindowTest, AScanThatFindsNothingSaysSoAndUndoBringsTheListBefore) {
    dialogs_.AnswerQuery("250");
    Trigger(form_, "miRangeSearchNumber");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Scan(Hex(kData + 0x10));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, Texts().notFound);
    EXPECT_EQ(Listed(), (QStringList{Cancel()}));
    EXPECT_FALSE(Enabled("miPointerRescan"));
    Trigger(form_, "miUndoResults");
    EXPECT_EQ(Listed(), (QStringList{Cancel(), Qt(Hex(kFirstStart.Gold()) + "  250")}));
}

TEST_F(PointerScanWindowTest, MoreChainsThanTheListShowsAreCounted) {
    // 2003 pointers of the game's data lead straight to the gold.
    auto& game = *simulated_.FindProcess(kPid);
    game.AddRegion(kImage + 0x3000, 0x4000, target::PAGE_READWRITE);
    for (int slot = 0; slot < 2003; ++slot) {
        PutPointer(game, kImage + 0x3000 + 8 * slot, kFirstStart.Gold());
    }
    Scan(Hex(kFirstStart.Gold()), "1", "0");
    const QStringList listed = Listed();
    ASSERT_EQ(listed.size(), 2002);
    EXPECT_EQ(listed.front(), Cancel());
    EXPECT_EQ(listed[1], "[game+3000]");
    EXPECT_EQ(listed[2000], "[game+6E78]");
    EXPECT_EQ(listed.back(), More(3));
}

// Escape during a scan stops it and leaves the list as it was; the other
// keys pressed meanwhile start nothing.
struct DuringScan {
    const char* name;
    bool rescan;
};

void PrintTo(const DuringScan& during, std::ostream* os) {
    *os << during.name;
}

class PointerScanEscapeTest : public PointerScanWindowTest,
                              public ::testing::WithParamInterface<DuringScan> {};

TEST_P(PointerScanEscapeTest, EscapeStopsItAndTheListStaysAsItWas) {
    // Enough memory that the scan reads it in many pieces.
    simulated_.FindProcess(kPid)->AddRegion(0x7E0000000000, 16 * 0x100000, target::PAGE_READWRITE);
    Scan(Hex(kFirstStart.Gold()));
    const QStringList before = Listed();
    auto* view = form_.findChild<QPlainTextEdit*>("mmView");
    view->setFocus();
    // F5 would clear the list.
    api_.Arm(view, {::Qt::Key_F5, ::Qt::Key_Escape});
    // Where nothing leads: had either run on, "Not Found" and an empty list.
    if (GetParam().rescan) {
        Rescan(Hex(kHeap + 0x3000));
    } else {
        Scan(Hex(kHeap + 0x3000));
    }
    EXPECT_TRUE(api_.Pressed());
    EXPECT_FALSE(api_.Unheard()) << "the keys waited for the scan to move on";
    EXPECT_EQ(Shown(), before);
    EXPECT_TRUE(Notices().empty());
    EXPECT_EQ(title_.Get(), "KOVA");

    // The keys work again once it is over.
    List()->hide();
    view->setFocus();
    QTest::keyClick(view, ::Qt::Key_F5);
    EXPECT_EQ(Shown(), (QStringList{Cancel()}));
}

INSTANTIATE_TEST_SUITE_P(Scans, PointerScanEscapeTest,
                         ::testing::Values(DuringScan{"Scan", false}, DuringScan{"Rescan", true}),
                         [](const ::testing::TestParamInfo<DuringScan>& during) {
                             return std::string(during.param.name);
                         });

// A store folder that is not there takes no chain.
class MissingFolderTest : public PointerScanWindowTest {
  protected:
    MissingFolderTest() : PointerScanWindowTest("/nonexistent/kova-chains") {}
};

TEST_F(MissingFolderTest, AScanWithoutRoomSaysSoAndKeepsTheList) {
    auto& game = *simulated_.FindProcess(kPid);
    game.AddRegion(kImage + 0x3000, 0x4000, target::PAGE_READWRITE);
    for (int slot = 0; slot < 2003; ++slot) {
        PutPointer(game, kImage + 0x3000 + 8 * slot, kFirstStart.Gold());
    }
    dialogs_.AnswerQuery("250");
    Trigger(form_, "miRangeSearchNumber");
    const QStringList before = Listed();
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Scan(Hex(kFirstStart.Gold()));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, Texts().notEnoughSpace);
    EXPECT_EQ(Shown(), before);
    EXPECT_FALSE(Enabled("miPointerRescan"));
    EXPECT_EQ(title_.Get(), "KOVA");
}

// A disk of 8 KiB, made before the window that keeps its chains there.
struct EightKiBDisk {
    test::SmallDisk disk_{"8k"};
};

class FullDiskTest : protected EightKiBDisk, public PointerScanWindowTest {
  protected:
    FullDiskTest() : PointerScanWindowTest(disk_.path()) {}
    void SetUp() override {
        if (!disk_.Mounted()) {
            GTEST_SKIP() << disk_.error();
        }
    }
};

TEST_F(FullDiskTest, ChainsTheDiskCannotHoldSayNotEnoughSpaceAndWhatFitsStillDoes) {
    auto& game = *simulated_.FindProcess(kPid);
    game.AddRegion(kImage + 0x3000, 0x4000, target::PAGE_READWRITE);
    for (int slot = 0; slot < 2003; ++slot) {
        PutPointer(game, kImage + 0x3000 + 8 * slot, kHeap + 0x4000);
    }
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Scan(Hex(kHeap + 0x4000));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, Texts().notEnoughSpace);
    EXPECT_EQ(Shown(), (QStringList{Cancel()}));

    Scan(Hex(kFirstStart.Gold()));
    EXPECT_EQ(Listed(), (QStringList{Cancel(), kChanceChain, kGoldChain}));
}

}  // namespace
}  // namespace kova::testing
