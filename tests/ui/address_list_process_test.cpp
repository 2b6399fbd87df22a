// The address list on real processes through the window, in each build's
// texts and in both views: kova-list-child, a PIE whose numbers and chains
// of pointers lie in its image, on its heap and in a data file it maps
// below 4 GiB at another place at each start. It moves its objects and
// changes its numbers on command and tells what it finds through its own
// pointers, so what the window wrote or held is seen by the program itself.

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/cell_edit.h"
#include "tests/support/files.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "tests/ui/list_child_layout.h"
#include "ui/address_list_panel.h"
#include "ui/address_table_model.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

namespace fs = std::filesystem;
using namespace kova::list_child;
using Column = AddressTableModel::Column;

// A wait that ends as soon as what it waits for has happened; long, for a
// busy machine.
constexpr int kPatience = 20000;

// The data file's name, which names it as a module.
constexpr char kDataFile[] = "stock.dat";

const char* ViewName(ViewWidth view) {
    return view == ViewWidth::Bits64 ? "View64" : "View32";
}

QString Offset(std::uint64_t offset) {
    return QString::number(offset, 16).toUpper();
}

// Where a running kova-list-child keeps what it holds
// (tests/ui/list_child.cpp).
struct Places {
    Address base = 0;  // the image's lowest address
    Address lives = 0;
    Address head = 0;  // the global that starts the high chain
    Address chain = 0;
    Address file = 0;  // where the data file is mapped
    Address stock = 0;
    Address lowChain = 0;
};

std::optional<Places> ReadPlaces(const std::string& line) {
    std::istringstream words(line);
    long long pid = 0;
    Places at;
    words >> pid >> std::hex >> at.base >> at.lives >> at.head >> at.chain >> at.file >> at.stock >>
        at.lowChain;
    return words ? std::optional(at) : std::nullopt;
}

// A running kova-list-child and what it answers.
class ListChild {
  public:
    explicit ListChild(const fs::path& dataFile)
        : process_(KOVA_LIST_CHILD, {dataFile.string()}, {}, 0, test::ChildProcess::Output::Lines) {
        if (process_.pid() != 0) {
            if (const auto places = ReadPlaces(process_.line())) {
                places_ = *places;
                ready_ = true;
            }
        }
    }

    bool Ready() const { return ready_; }
    std::string Why() const { return process_.error() + " " + process_.line(); }
    std::uint32_t Pid() const { return static_cast<std::uint32_t>(process_.pid()); }
    const Places& At() const { return places_; }

    // The number as the program finds it; none when it did not answer.
    std::optional<std::int32_t> Get(const std::string& name) {
        const std::optional<std::string> answer = Ask("get " + name);
        if (!answer || answer->empty() || answer->front() == '?') {
            ADD_FAILURE() << "get " << name << ": " << answer.value_or("no answer");
            return std::nullopt;
        }
        return static_cast<std::int32_t>(std::stol(*answer));
    }
    void Set(const std::string& name, std::int32_t value) {
        const std::string command = "set " + name + " " + std::to_string(value);
        EXPECT_EQ(Ask(command), "ok") << command;
    }
    // New objects of the value for both chains, the chains pointed to them.
    void Move(std::int32_t value) { Tell("move " + std::to_string(value)); }
    // The data file mapped at another place, the number stocked there;
    // anonymous memory where it was.
    void Remap(std::int32_t value) { Tell("remap " + std::to_string(value)); }

  private:
    // A command answered with the places.
    void Tell(const std::string& command) {
        const std::optional<std::string> answer = Ask(command);
        const std::optional<Places> places = answer ? ReadPlaces(*answer) : std::nullopt;
        ASSERT_TRUE(places) << command << ": " << answer.value_or("no answer");
        places_ = *places;
    }
    std::optional<std::string> Ask(const std::string& command) {
        if (!process_.Send(command + "\n")) {
            return std::nullopt;
        }
        return process_.ReadLine();
    }

    test::ChildProcess process_;
    Places places_;
    bool ready_ = false;
};

// A number that lies in a module, as one view reaches it: lives in the
// image (above 4 GiB) in the 64-bit view, stock in the data file (below) in
// the 32-bit one.
struct ModuleNumber {
    std::string name;  // the child's
    Address at = 0;
    QString expression;  // as the list keeps it
    Address base = 0;    // the module's
};

// The program's image by name, quoted: the name holds '-'.
QString ImageModule() {
    return '"' + QString::fromStdString(fs::path(KOVA_LIST_CHILD).filename().string()) + '"';
}

ModuleNumber NumberIn(ViewWidth view, const Places& at) {
    if (view == ViewWidth::Bits64) {
        return {"lives", at.lives, ImageModule() + "+" + Offset(at.lives - at.base), at.base};
    }
    return {"stock", at.stock, QString(kDataFile) + "+" + Offset(kStockAt), at.file};
}

// From the global of a chain through its three objects to its value.
QString ThroughTheChain(const QString& head) {
    return "[[[" + head + "]+" + Offset(kFirstNextAt) + "]+" + Offset(kSecondNextAt) + "]+" +
           Offset(kValueAt);
}

// A chain as one view reaches it: the high one, from the image, in the
// 64-bit view; the low one, from the data file, in the 32-bit view.
struct Chain {
    const char* name;  // the child's name of its value
    const char* old;   // and of the value before the last move
    QString expression;
    Address at = 0;  // of the value
};

Chain ChainIn(ViewWidth view, const Places& at) {
    if (view == ViewWidth::Bits64) {
        return {"chain", "oldchain",
                ThroughTheChain(ImageModule() + "+" + Offset(at.head - at.base)), at.chain};
    }
    return {"lowchain", "oldlowchain",
            ThroughTheChain(QString(kDataFile) + "+" + Offset(kLowHeadAt)), at.lowChain};
}

class AddressListProcessTest : public ::testing::Test {
  protected:
    AddressListProcessTest() {
        test::WriteFile(dataFile_, std::vector<std::uint8_t>(kFileSize));
        form_.resize(900, 500);
        form_.show();
        QApplication::setActiveWindow(&form_);
    }

    // Ends the child there is and starts another, chosen with Open
    // Process, in the view.
    void Start(ViewWidth view) {
        child_.reset();
        child_.emplace(dataFile_);
        ASSERT_TRUE(child_->Ready()) << child_->Why();
        ChooseProcess(form_, child_->Pid());
        ASSERT_EQ(form_.State().TargetPid, static_cast<ProcessId>(child_->Pid()));
        ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64) << "a PIE maps above 4 GiB";
        SetView(view);
    }
    void SetView(ViewWidth view) {
        if (form_.State().Space.Width() != view) {
            Trigger(form_, "mi64BitView");
        }
        ASSERT_EQ(form_.State().Space.Width(), view);
    }

    void Add(const QString& address, const std::string& description) {
        dialogs_.AnswerQuery(address.toStdString());
        dialogs_.AnswerQuery(description);
        Trigger(form_, "miAddAddress");
    }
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

    AddressListPanel* Panel() { return form_.findChild<AddressListPanel*>("lvAddressList"); }
    AddressTableModel* Model() { return static_cast<AddressTableModel*>(Panel()->model()); }
    QString Cell(int row, Column column) { return Model()->Text(row, column); }
    QStringList Row(int row) {
        QStringList cells;
        for (int column = 0; column < AddressTableModel::kColumns; ++column) {
            cells << Cell(row, static_cast<Column>(column));
        }
        return cells;
    }
    QStringList Cells(Column column) {
        QStringList cells;
        for (int row = 0; row < Model()->rowCount(); ++row) {
            cells << Cell(row, column);
        }
        return cells;
    }
    // Puts the panel's current cell at row and column, the row chosen.
    void Choose(int row, Column column = Column::Description) {
        Panel()->setFocus();
        Panel()->setCurrentIndex(Model()->index(row, column));
    }
    // Edits the current cell in place, as F2, typing and Enter do.
    void EditCell(const QString& typed) { EditCurrentCell(Panel(), typed); }

    // The Address column of an expression and where it points, in the
    // view's digits.
    QString Resolved(const QString& expression, Address at) {
        return expression + " = " + QString::fromStdString(form_.State().Space.Hex(at));
    }
    QString Unresolved(const QString& expression) { return expression + " = ????"; }
    QString Hex(Address at) { return QString::fromStdString(form_.State().Space.Hex(at)); }
    QString Bytes4() { return ToQt(codePage_, Texts().miBytes4); }
    QString ValueOf(const std::string& name) {
        const std::optional<std::int32_t> value = child_->Get(name);
        return value ? QString::number(*value) : QString("(none)");
    }
    // Lets the window run until the child finds the value; holds are
    // written on their own thread, the list's cells on the window's.
    bool ChildSees(const std::string& name, std::int32_t value) {
        return QTest::qWaitFor([&] { return child_->Get(name) == value; }, kPatience);
    }
    bool Shows(int row, Column column, const QString& text) {
        return QTest::qWaitFor([&] { return Cell(row, column) == text; }, kPatience);
    }
    void ExpectNoNotice() {
        EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
        EXPECT_TRUE(dialogs_.AllAnswersUsed());
    }

    test::TempDir dir_;
    const fs::path dataFile_ = dir_ / kDataFile;
    std::optional<ListChild> child_;
    target::LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{LinuxSystemServices(api_, dialogs_, title_, codePage_)};
};

// A module's number saved in a table, found again in the program started
// anew at another base, written there and held.
struct RoundTrip {
    ViewWidth view;
    const char* extension;
};
void PrintTo(const RoundTrip& trip, std::ostream* os) {
    *os << ViewName(trip.view) << ", ." << trip.extension;
}

class AddressListRoundTripTest : public AddressListProcessTest,
                                 public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(AddressListRoundTripTest, AModulesNumberIsFoundAgainInTheProgramStartedAnew) {
    const RoundTrip& trip = GetParam();
    // The data file is mapped at a place the child draws itself; only the
    // image needs the kernel to move it.
    if (trip.view == ViewWidth::Bits64 && test::AddressRandomization() == 0) {
        GTEST_SKIP() << "the kernel does not randomise where programs load";
    }
    Start(trip.view);
    const ModuleNumber first = NumberIn(trip.view, child_->At());
    child_->Set(first.name, 4321);
    Add(Hex(first.at), "Lives");
    EXPECT_EQ(Row(0),
              (QStringList{"Lives", Resolved(first.expression, first.at), Bytes4(), "4321", ""}))
        << "an absolute address kept as the module's";
    const fs::path file = Save(std::string("list.") + trip.extension);
    ASSERT_TRUE(fs::exists(file));

    Start(trip.view);
    ModuleNumber again = NumberIn(trip.view, child_->At());
    for (int start = 0; start < 3 && again.base == first.base; ++start) {
        Start(trip.view);  // the child drew the same page for its file
        again = NumberIn(trip.view, child_->At());
    }
    ASSERT_NE(again.base, first.base);
    ASSERT_EQ(again.expression, first.expression);
    Open(file);
    ASSERT_EQ(Model()->rowCount(), 1);
    EXPECT_EQ(Row(0), (QStringList{"Lives", Resolved(first.expression, again.at), Bytes4(),
                                   ValueOf(again.name), ""}));

    Choose(0, Column::Value);
    EditCell("777");
    EXPECT_EQ(child_->Get(again.name), 777);
    Choose(0);
    QTest::keyClick(Panel(), Qt::Key_Space);
    EXPECT_EQ(Cell(0, Column::Hold), "777") << "held at its value";
    child_->Set(again.name, 5);
    EXPECT_TRUE(ChildSees(again.name, 777)) << "written back";
    EXPECT_TRUE(Shows(0, Column::Value, "777"));
    ExpectNoNotice();
}

INSTANTIATE_TEST_SUITE_P(ViewsAndFormats, AddressListRoundTripTest,
                         ::testing::Values(RoundTrip{ViewWidth::Bits64, "kovalist"},
                                           RoundTrip{ViewWidth::Bits64, "CT"},
                                           RoundTrip{ViewWidth::Bits32, "kovalist"},
                                           RoundTrip{ViewWidth::Bits32, "CT"}),
                         [](const ::testing::TestParamInfo<RoundTrip>& trip) {
                             return ViewName(trip.param.view) + std::string(trip.param.extension);
                         });

// A chain of three pointers followed as the program moves its objects, and
// held where it points now, in a view.
struct InView {
    ViewWidth view;
};
void PrintTo(const InView& in, std::ostream* os) {
    *os << ViewName(in.view);
}

class AddressListChainTest : public AddressListProcessTest,
                             public ::testing::WithParamInterface<InView> {};

TEST_P(AddressListChainTest, APointerEntryFollowsTheObjectsAndItsHoldWritesWhereTheyAreNow) {
    const ViewWidth view = GetParam().view;
    Start(view);
    const Chain chain = ChainIn(view, child_->At());
    Add(chain.expression, "Typed");
    Add(Hex(chain.at), "Edited");
    EXPECT_EQ(Cell(1, Column::Address), Hex(chain.at)) << "a number in no module stays a number";
    Choose(1, Column::Address);
    EditCell(chain.expression);
    const QString value = ValueOf(chain.name);
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Row(row).mid(1),
                  (QStringList{Resolved(chain.expression, chain.at), Bytes4(), value, ""}));
    }

    child_->Move(77);
    const Address moved = ChainIn(view, child_->At()).at;
    ASSERT_NE(moved, chain.at);
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(Shows(row, Column::Address, Resolved(chain.expression, moved)));
        EXPECT_TRUE(Shows(row, Column::Value, "77"));
    }

    Choose(0, Column::Hold);
    EditCell("1000");
    EXPECT_EQ(Cell(0, Column::Hold), "1000");
    EXPECT_TRUE(ChildSees(chain.name, 1000));
    child_->Move(5);
    const Address newer = ChainIn(view, child_->At()).at;
    EXPECT_TRUE(ChildSees(chain.name, 1000)) << "the new object held";
    // A round that wrote the new object again came after the old one was
    // changed, and left it alone.
    child_->Set(chain.old, 3);
    child_->Set(chain.name, 6);
    EXPECT_TRUE(ChildSees(chain.name, 1000));
    EXPECT_EQ(child_->Get(chain.old), 3) << "the object before is no longer written";
    EXPECT_TRUE(Shows(0, Column::Address, Resolved(chain.expression, newer)));
    EXPECT_TRUE(Shows(0, Column::Value, "1000"));
    ExpectNoNotice();
}

INSTANTIATE_TEST_SUITE_P(Views, AddressListChainTest,
                         ::testing::Values(InView{ViewWidth::Bits64}, InView{ViewWidth::Bits32}),
                         [](const ::testing::TestParamInfo<InView>& in) {
                             return ViewName(in.param.view);
                         });

// What each view reaches of the same list: the image above 4 GiB only in
// the 64-bit view; the data file and the low chain, whose 8-byte pointers
// hold numbers below 4 GiB, read as 4-byte ones in the 32-bit view, in both.
TEST_F(AddressListProcessTest, TheImageIsOutOfThe32BitViewAndWhatLiesBelow4GiBIsInBoth) {
    Start(ViewWidth::Bits64);
    const Places at = child_->At();
    const ModuleNumber lives = NumberIn(ViewWidth::Bits64, at);
    const ModuleNumber stock = NumberIn(ViewWidth::Bits32, at);
    const Chain high = ChainIn(ViewWidth::Bits64, at);
    const Chain low = ChainIn(ViewWidth::Bits32, at);
    Add(Hex(lives.at), "Lives");
    Add(high.expression, "High");
    Add(low.expression, "Low");
    Add(Hex(stock.at), "Stock");
    const QStringList values{ValueOf(lives.name), ValueOf(high.name), ValueOf(low.name),
                             ValueOf(stock.name)};
    const QStringList wide{Resolved(lives.expression, lives.at), Resolved(high.expression, high.at),
                           Resolved(low.expression, low.at), Resolved(stock.expression, stock.at)};
    EXPECT_EQ(Cells(Column::Address), wide);
    EXPECT_EQ(Cells(Column::Value), values);

    SetView(ViewWidth::Bits32);
    EXPECT_EQ(
        Cells(Column::Address),
        (QStringList{Unresolved(lives.expression), Unresolved(high.expression),
                     Resolved(low.expression, low.at), Resolved(stock.expression, stock.at)}));
    EXPECT_EQ(Cells(Column::Value), (QStringList{"??", "??", values[2], values[3]}));
    EXPECT_EQ(Cells(Column::Type), QStringList(4, Bytes4()));

    SetView(ViewWidth::Bits64);
    EXPECT_EQ(Cells(Column::Address), wide);
    EXPECT_EQ(Cells(Column::Value), values);
    ExpectNoNotice();
}

// A file unmapped and mapped again elsewhere while the program runs: its
// entry and its hold find it at its new place, and the memory left at the
// old one is not written.
TEST_F(AddressListProcessTest, AModuleMappedAgainElsewhereIsFoundThere) {
    Start(ViewWidth::Bits32);
    const ModuleNumber stock = NumberIn(ViewWidth::Bits32, child_->At());
    Add(Hex(stock.at), "Stock");
    Choose(0, Column::Hold);
    EditCell("777");
    EXPECT_TRUE(ChildSees("stock", 777));
    child_->Remap(5);
    const Address moved = child_->At().stock;
    EXPECT_TRUE(ChildSees("stock", 777)) << "held where the file is now";
    child_->Set("oldstock", 3);
    child_->Set("stock", 6);
    EXPECT_TRUE(ChildSees("stock", 777));
    EXPECT_EQ(child_->Get("oldstock"), 3) << "where the file was is no longer written";
    EXPECT_TRUE(Shows(0, Column::Address, Resolved(stock.expression, moved)));
}

}  // namespace
}  // namespace kova::testing
