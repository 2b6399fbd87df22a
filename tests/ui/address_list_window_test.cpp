// The address list through the window, on a simulated game with scripted
// dialogs: the panel and its key, Add Address and how it keeps an address,
// the columns and their refresh, the keys and in-place edits of the panel,
// Hold Number's entries, tables saved and opened, and another process.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTest>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/cell_edit.h"
#include "tests/support/files.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "ui/address_list_panel.h"
#include "ui/address_table_model.h"

namespace kova::testing {
namespace {

using ByteVector = std::vector<std::uint8_t>;

constexpr ProcessId kPid = 0x42;
constexpr ProcessId kRestarted = 0x43;
constexpr Address kData = 0x00500000;       // rw-, in no module
constexpr Address kImage = 0x555500000000;  // the game's file, then its zeroed data
constexpr Address kMoved = 0x561200000000;  // where the game starts the next time
constexpr Address kHeap = 0x7F0000000000;

// Long enough for many of the panel's refreshes on a busy machine; every
// wait ends as soon as what it waits for has happened.
constexpr int kPatience = 5000;

class AddressListWindowTest : public ::testing::Test {
  protected:
    AddressListWindowTest() {
        Game(api_.AddProcess(kPid, "game"), kImage);
        form_.resize(800, 500);
        form_.show();
        QApplication::setActiveWindow(&form_);
        ChooseProcess(form_, kPid);
    }

    // The game's data at +2010 holds its lives; at +3000 a pointer to an
    // object whose +40 is the gold.
    static void Game(target::SimulatedProcess& process, Address image) {
        process.AddRegion(image, 0x2000, target::PAGE_EXECUTE_READ)
            .NameRegion(image, "/usr/games/game")
            .AddRegion(image + 0x2000, 0x1000, target::PAGE_READWRITE)
            .NameRegion(image + 0x2000, "/usr/games/game")
            .AddRegion(image + 0x3000, 0x1000, target::PAGE_READWRITE)
            .AddRegion(kHeap, 0x1000, target::PAGE_READWRITE)
            .AddRegion(kData, 0x1000, target::PAGE_READWRITE);
        Put(process, image + 0x2010, 3);
        ByteVector pointer(8);
        const Address object = kHeap + 0x100;
        std::memcpy(pointer.data(), &object, 8);
        process.Poke(image + 0x3000, pointer);
        Put(process, kHeap + 0x140, 250);
    }
    static void Put(target::SimulatedProcess& process, Address at, std::int32_t value) {
        ByteVector bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        process.Poke(at, bytes);
    }
    std::int32_t Get(Address at, ProcessId pid = kPid) {
        const ByteVector bytes = api_.FindProcess(pid)->Peek(at, 4);
        std::int32_t value;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }

    void Add(const std::string& address, const std::string& description) {
        dialogs_.AnswerQuery(address);
        dialogs_.AnswerQuery(description);
        Trigger(form_, "miAddAddress");
    }
    AddressListPanel* Panel() { return form_.findChild<AddressListPanel*>("lvAddressList"); }
    AddressTableModel* Model() { return static_cast<AddressTableModel*>(Panel()->model()); }
    QStringList Row(int row) {
        QStringList cells;
        for (int column = 0; column < AddressTableModel::kColumns; ++column) {
            cells << Model()->Text(row, static_cast<AddressTableModel::Column>(column));
        }
        return cells;
    }
    QStringList Column(AddressTableModel::Column column) {
        QStringList cells;
        for (int row = 0; row < Model()->rowCount(); ++row) {
            cells << Model()->Text(row, column);
        }
        return cells;
    }
    // Puts the panel's current cell at row and column, the row chosen.
    void Choose(int row, int column = 0) {
        Panel()->setFocus();
        Panel()->setCurrentIndex(Model()->index(row, column));
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused != nullptr ? focused : Panel(), key, modifiers);
    }
    // Edits the current cell in place, as F2, typing and Enter do.
    void EditCell(const QString& typed) { EditCurrentCell(Panel(), typed); }
    std::vector<NoticeCall> Notices() const { return dialogs_.CallsOf<NoticeCall>(); }

    target::SimulatedProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{SimulatedSystemServices(api_, dialogs_, title_, codePage_)};
};

TEST_F(AddressListWindowTest, ThePanelIsHiddenUntilShownAndItsKeyMovesTheKeyboard) {
    auto* view = form_.findChild<QPlainTextEdit*>("mmView");
    auto* item = form_.findChild<QAction*>("miAddressList");
    EXPECT_TRUE(Panel()->isHidden());
    EXPECT_EQ(view->height(), form_.centralWidget()->height()) << "hidden: the window as before";
    EXPECT_FALSE(item->isChecked());
    EXPECT_EQ(item->shortcut(), QKeySequence("Ctrl+B"));

    Trigger(form_, "miAddressList");
    EXPECT_TRUE(Panel()->isVisible());
    EXPECT_TRUE(Panel()->hasFocus()) << "shown with the keyboard";
    EXPECT_TRUE(item->isChecked());
    EXPECT_LT(view->height(), form_.centralWidget()->height()) << "below the dump";
    EXPECT_EQ(Model()->headerData(0, Qt::Horizontal, Qt::DisplayRole), "Description");
    EXPECT_EQ(Model()->headerData(4, Qt::Horizontal, Qt::DisplayRole), "Hold");

    Key(Qt::Key_Escape);
    EXPECT_TRUE(view->hasFocus()) << "Escape gives the keyboard back to the dump";
    EXPECT_TRUE(Panel()->isVisible());
    Trigger(form_, "miAddressList");
    EXPECT_TRUE(Panel()->hasFocus()) << "shown without the keyboard: it takes it";
    Trigger(form_, "miAddressList");
    EXPECT_TRUE(Panel()->isHidden()) << "with the keyboard: it goes";
    EXPECT_FALSE(item->isChecked());
    EXPECT_TRUE(view->hasFocus());
    EXPECT_EQ(view->height(), form_.centralWidget()->height());
}

TEST_F(AddressListWindowTest, AddAddressAsksForAnAddressAndADescriptionAndKeepsModulePlaces) {
    form_.State().ViewAddress = kData + 0x20;
    Add("555500002010", "Lives");
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].caption, "Add Address");
    EXPECT_EQ(prompts[0].prompt, "Input Address");
    EXPECT_EQ(prompts[0].text, "000000500020") << "the view address";
    EXPECT_EQ(prompts[1].caption, "Add Address");
    EXPECT_EQ(prompts[1].prompt, "Input Description");
    EXPECT_EQ(prompts[1].text, "");
    EXPECT_TRUE(Panel()->isVisible()) << "its first entry shows the list";
    EXPECT_FALSE(Panel()->hasFocus()) << "without taking the keyboard";

    Trigger(form_, "miBytes2");
    Trigger(form_, "miUnsigned");
    Trigger(form_, "miBigEndian");
    Add("500010", "Plain");
    Trigger(form_, "miBytes4");
    Trigger(form_, "miUnsigned");
    Trigger(form_, "miBigEndian");
    Add("[game+3000]+40", "Gold");
    Add("nothere.so+10", "Gone");
    EXPECT_EQ(Row(0), (QStringList{"Lives", "game+2010 = 555500002010", "4 Bytes", "3", ""}));
    EXPECT_EQ(Row(1),
              (QStringList{"Plain", "000000500010", "2 Bytes Unsigned Big Endian", "0", ""}));
    EXPECT_EQ(Row(2), (QStringList{"Gold", "[game+3000]+40 = 7F0000000140", "4 Bytes", "250", ""}));
    EXPECT_EQ(Row(3), (QStringList{"Gone", "nothere.so+10 = ????", "4 Bytes", "??", ""}));

    // Nothing else parses; nothing is added and the description is not asked.
    dialogs_.AnswerQuery("[game+");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(form_, "miAddAddress");
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, "Invalid Address");
    EXPECT_EQ(Model()->rowCount(), 4);
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

TEST_F(AddressListWindowTest, TheValuesAreReadAgainWhileTheListIsShown) {
    Add("[game+3000]+40", "Gold");
    Put(*api_.FindProcess(kPid), kHeap + 0x140, 1234);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Row(0)[3] == "1234"; }, kPatience));
    // The game moves the object: the entry follows it.
    ByteVector pointer(8);
    const Address moved = kHeap + 0x800;
    std::memcpy(pointer.data(), &moved, 8);
    api_.FindProcess(kPid)->Poke(kImage + 0x3000, pointer);
    Put(*api_.FindProcess(kPid), kHeap + 0x840, 99);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Row(0)[1] == "[game+3000]+40 = 7F0000000840" && Row(0)[3] == "99"; },
        kPatience));
}

TEST_F(AddressListWindowTest, EnterAndADoubleClickOnTheTypeGoToTheEntry) {
    Add("[game+3000]+40", "Gold");
    Add("555500002010", "Lives");
    Choose(1);
    Key(Qt::Key_Return);
    EXPECT_EQ(form_.State().ViewAddress, kImage + 0x2010);
    // As a chosen result: the number prompts offer the entry itself.
    dialogs_.CancelQuery();
    Trigger(form_, "miEditNumber");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().text, "555500002010");

    const QRect type = Panel()->visualRect(Model()->index(0, AddressTableModel::Type));
    QTest::mouseDClick(Panel()->viewport(), Qt::LeftButton, Qt::NoModifier, type.center());
    EXPECT_EQ(form_.State().ViewAddress, kHeap + 0x140);
}

TEST_F(AddressListWindowTest, F2EditsTheCellInsteadOfSearchingAndEachColumnTakesItsText) {
    Add("[game+3000]+40", "Gold");
    Add("555500002010", "Lives");
    const std::size_t asked = dialogs_.CallsOf<QueryCall>().size();

    Choose(0, AddressTableModel::Description);
    EditCell("Gold pieces");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().size(), asked) << "no Search String";
    EXPECT_EQ(Row(0)[0], "Gold pieces");

    Choose(0, AddressTableModel::Value);
    EditCell("777");
    EXPECT_EQ(Get(kHeap + 0x140), 777) << "written as Edit Number writes";
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    EditCell("lots");
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, "Invalid Number");
    EXPECT_EQ(Get(kHeap + 0x140), 777);

    Choose(1, AddressTableModel::Address);
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    EditCell("game+");
    ASSERT_EQ(Notices().size(), 2u);
    EXPECT_EQ(Notices()[1].message, "Invalid Address");
    EXPECT_EQ(Row(1)[1], "game+2010 = 555500002010") << "unchanged";
    EditCell("game+2014");
    EXPECT_EQ(Row(1)[1], "game+2014 = 555500002014");

    Choose(1, AddressTableModel::Hold);
    EditCell(">= 10");
    EXPECT_EQ(Row(1)[4], ">= 10");
    EXPECT_EQ(Get(kImage + 0x2014), 10) << "held";
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    EditCell("< 3");
    ASSERT_EQ(Notices().size(), 3u);
    EXPECT_EQ(Notices()[2].message, "Invalid Number");
    EXPECT_EQ(Row(1)[4], ">= 10");
    EditCell("");
    EXPECT_EQ(Row(1)[4], "") << "empty releases";
    Put(*api_.FindProcess(kPid), kImage + 0x2014, 1);
    QTest::qWait(300);
    EXPECT_EQ(Get(kImage + 0x2014), 1);
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

TEST_F(AddressListWindowTest, SpaceHoldsAtTheValueNowDeleteRemovesAndCopyTakesTheRowsAsShown) {
    Add("[game+3000]+40", "Gold");
    Add("555500002010", "Lives");
    Add("500010", "Other");
    Choose(0);
    Key(Qt::Key_Space);
    EXPECT_EQ(Row(0)[4], "250");
    Put(*api_.FindProcess(kPid), kHeap + 0x140, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Get(kHeap + 0x140) == 250; }, kPatience));
    Key(Qt::Key_Space);
    EXPECT_EQ(Row(0)[4], "") << "released";

    Choose(0);
    Key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(Panel()->ChosenRows(), (std::vector<int>{0, 1}));
    Key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(),
              "Gold\t[game+3000]+40 = 7F0000000140\t4 Bytes\t250\t\n"
              "Lives\tgame+2010 = 555500002010\t4 Bytes\t3\t\n");
    Key(Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(Panel()->ChosenRows(), (std::vector<int>{0, 1, 2}));

    Choose(1);
    Key(Qt::Key_Space);
    Key(Qt::Key_Delete);
    EXPECT_EQ(Column(AddressTableModel::Description), (QStringList{"Gold", "Other"}));
    Trigger(form_, "miHeldNumbers");
    EXPECT_EQ(Items(form_.findChild<QListWidget*>("lbHeldNumbers")), QStringList{"Cancel"})
        << "its hold went with it";
}

TEST_F(AddressListWindowTest, TheWindowsOtherKeysStillWorkInThePanel) {
    Add("500010", "Other");
    Choose(0);
    dialogs_.CancelQuery();
    Key(Qt::Key_F1);  // Search Hex
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().prompt, "Input Hex");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Key(Qt::Key_A, Qt::ControlModifier);  // About, not a select-all of the rows
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_TRUE(Notices()[0].message.starts_with("Title: KOVA"));
}

TEST_F(AddressListWindowTest, HoldNumberMakesOrUpdatesTheEntryOfItsAddress) {
    dialogs_.AnswerQuery("555500002010");
    dialogs_.AnswerQuery("9");
    Trigger(form_, "miHoldNumber");
    EXPECT_TRUE(Panel()->isVisible());
    ASSERT_EQ(Model()->rowCount(), 1);
    EXPECT_EQ(Row(0), (QStringList{"", "game+2010 = 555500002010", "4 Bytes", "9", "9"}));
    dialogs_.AnswerQuery("555500002010");
    dialogs_.AnswerQuery(">= 5");
    Trigger(form_, "miHoldNumber");
    ASSERT_EQ(Model()->rowCount(), 1) << "the same entry, held anew";
    EXPECT_EQ(Row(0)[4], ">= 5");
    Trigger(form_, "miHeldNumbers");
    auto* held = form_.findChild<QListWidget*>("lbHeldNumbers");
    EXPECT_EQ(Items(held), (QStringList{"Cancel", "game+2010 = 555500002010  >= 5  4 Bytes"}));
    held->setCurrentRow(1);
    EXPECT_EQ(Row(0)[4], "") << "released there, kept as an entry";
    EXPECT_EQ(Model()->rowCount(), 1);
}

TEST_F(AddressListWindowTest, AnotherProcessKeepsTheEntriesFindsThemThereAndReleasesTheHolds) {
    Add("[game+3000]+40", "Gold");
    Add("555500002010", "Lives");
    Choose(1, AddressTableModel::Hold);
    EditCell("7");
    ASSERT_EQ(Row(1)[4], "7");

    Game(api_.AddProcess(kRestarted, "game"), kMoved);
    api_.RemoveProcess(kPid);
    ChooseProcess(form_, kRestarted);
    EXPECT_EQ(Row(0), (QStringList{"Gold", "[game+3000]+40 = 7F0000000140", "4 Bytes", "250", ""}));
    EXPECT_EQ(Row(1), (QStringList{"Lives", "game+2010 = 561200002010", "4 Bytes", "3", ""}))
        << "found at the new base, not held there";
    Choose(1, AddressTableModel::Value);
    EditCell("8");
    EXPECT_EQ(Get(kMoved + 0x2010, kRestarted), 8);
}

// Tables saved and opened through the window; the files' own rules are
// the table readers' tests.
class AddressTableWindowTest : public AddressListWindowTest {
  protected:
    std::filesystem::path Save(const std::string& name) {
        const auto file = dir_ / name;
        dialogs_.AnswerFile(file);
        Trigger(form_, "miSaveAddressList");
        return file;
    }
    void Open(const std::filesystem::path& file) {
        dialogs_.AnswerFile(file);
        Trigger(form_, "miOpenAddressList");
    }
    test::TempDir dir_;
};

TEST_F(AddressTableWindowTest, BothFormatsSaveAndOpenTheListAndNothingOpenedIsHeld) {
    Add("[game+3000]+40", "Gold");
    Add("555500002010", "Lives");
    Choose(1, AddressTableModel::Hold);
    EditCell(">= 2");
    const QStringList shown = Column(AddressTableModel::Address);

    for (const char* name : {"game.kovalist", "game.CT"}) {
        SCOPED_TRACE(name);
        const auto file = Save(name);
        const auto calls = dialogs_.CallsOf<FileCall>();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().save);
        EXPECT_EQ(calls.back().request.title, "Save Address List");
        EXPECT_EQ(calls.back().request.filter,
                  "KOVA Address List (*.kovalist)|*.kovalist|"
                  "Cheat Engine Table (*.CT *.ct)|*.CT;*.ct|All Files (*)|*");
        ASSERT_TRUE(std::filesystem::exists(file));

        Choose(0);
        Key(Qt::Key_End, Qt::ShiftModifier);
        Key(Qt::Key_Delete);
        ASSERT_EQ(Model()->rowCount(), 0);
        Open(file);
        EXPECT_EQ(dialogs_.CallsOf<FileCall>().back().request.title, "Open Address List");
        EXPECT_EQ(Column(AddressTableModel::Description), (QStringList{"Gold", "Lives"}));
        EXPECT_EQ(Column(AddressTableModel::Address), shown);
        EXPECT_EQ(Column(AddressTableModel::Hold), (QStringList{"", ""})) << "not held";
    }
    EXPECT_TRUE(Notices().empty());
}

TEST_F(AddressTableWindowTest, AFileThatIsNoTableChangesNothing) {
    Add("555500002010", "Lives");
    const auto bad = dir_ / "notes.kovalist";
    test::WriteFile(bad, {'n', 'o', 't', 'e', 's'});
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Open(bad);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, "Invalid Address List");
    EXPECT_EQ(Column(AddressTableModel::Description), QStringList{"Lives"});
}

TEST_F(AddressTableWindowTest, ACheatTableSaysHowManyEntriesItSkipped) {
    const std::string table =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<CheatTable CheatEngineTableVersion=\"42\"><CheatEntries>\n"
        "<CheatEntry><ID>1</ID><Description>\"Player\"</Description>"
        "<GroupHeader>1</GroupHeader><CheatEntries>\n"
        "<CheatEntry><ID>2</ID><Description>\"Lives\"</Description>"
        "<VariableType>4 Bytes</VariableType><Address>game+2010</Address></CheatEntry>\n"
        "<CheatEntry><ID>3</ID><Description>\"Gold\"</Description>"
        "<VariableType>4 Bytes</VariableType><Address>\"game\"+3000</Address>"
        "<Offsets><Offset>40</Offset></Offsets></CheatEntry>\n"
        "</CheatEntries></CheatEntry>\n"
        "<CheatEntry><ID>4</ID><Description>\"Script\"</Description>"
        "<VariableType>Auto Assembler Script</VariableType>"
        "<AssemblerScript>[ENABLE]</AssemblerScript></CheatEntry>\n"
        "</CheatEntries></CheatTable>\n";
    const auto file = dir_ / "game.CT";
    test::WriteFile(file, ByteVector(table.begin(), table.end()));
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Open(file);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, "1 Entries Skipped");
    EXPECT_EQ(Row(0),
              (QStringList{"Player / Lives", "game+2010 = 555500002010", "4 Bytes", "3", ""}));
    EXPECT_EQ(Row(1)[0], "Player / Gold");
    EXPECT_EQ(Row(1)[3], "250");
}

TEST_F(AddressTableWindowTest, SavingOverAFileAsksAndANameWithoutExtensionGetsKovas) {
    Add("555500002010", "Lives");
    const auto plain = Save("mylist");
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "mylist.kovalist"));
    const auto before = test::ReadFile(dir_ / "mylist.kovalist");
    Add("500010", "More");
    dialogs_.AnswerNotice(NoticeAnswer::No);
    Save("mylist.kovalist");
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].message, "Overwrite?");
    EXPECT_EQ(test::ReadFile(dir_ / "mylist.kovalist"), before) << "No keeps the file";
    dialogs_.AnswerNotice(NoticeAnswer::Yes);
    Save("mylist.kovalist");
    EXPECT_NE(test::ReadFile(dir_ / "mylist.kovalist"), before);
}

}  // namespace
}  // namespace kova::testing
