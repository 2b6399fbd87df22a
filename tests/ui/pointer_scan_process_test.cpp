// Pointer Scan and Pointer Rescan on real processes through the window, in
// each build's texts and in both views: kova-scan-child, a PIE whose
// values lie three pointers below a place of a module, started twice, the
// second time at other places. The chain the scan finds in the first is
// kept by the rescan in the second, and its entry in the address list
// reads, writes and holds the value there, as the program itself sees.

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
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
#include "tests/ui/scan_child_layout.h"
#include "ui/address_list_panel.h"
#include "ui/address_table_model.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

namespace fs = std::filesystem;
using namespace kova::scan_child;
using Column = AddressTableModel::Column;

// A wait that ends as soon as what it waits for has happened; long, for a
// busy machine.
constexpr int kPatience = 20000;

// The data file's name, which names it as a module.
constexpr char kDataFile[] = "chain32.dat";

const char* ViewName(ViewWidth view) {
    return view == ViewWidth::Bits64 ? "View64" : "View32";
}

QString Offset(std::uint64_t offset) {
    return QString::number(offset, 16).toUpper();
}

// Where a running kova-scan-child keeps its values.
struct Places {
    Address wide = 0;
    Address narrow = 0;
    std::uint64_t head = 0;  // the wide chain's global, from the image's start
};

// A running kova-scan-child and what it answers.
class ScanChild {
  public:
    explicit ScanChild(const fs::path& dataFile)
        : process_(KOVA_SCAN_CHILD, {dataFile.string()}, {}, 0, test::ChildProcess::Output::Lines) {
        std::istringstream words(process_.line());
        long long pid = 0;
        words >> pid >> std::hex >> places_.wide >> places_.narrow >> places_.head;
        ready_ = process_.pid() != 0 && static_cast<bool>(words);
    }

    bool Ready() const { return ready_; }
    std::string Why() const { return process_.error() + " " + process_.line(); }
    std::uint32_t Pid() const { return static_cast<std::uint32_t>(process_.pid()); }
    const Places& At() const { return places_; }

    // The value as the program finds it through its pointers.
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

  private:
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

// A chain as one view reaches it: the wide one from the image in the
// 64-bit view, the narrow one of 4-byte pointers from the data file in
// the 32-bit view.
struct Chain {
    const char* name;  // the child's
    QString expression;
    Address value = 0;
};

Chain ChainIn(ViewWidth view, const Places& at) {
    const auto through = [](const QString& head) {
        return "[[[" + head + "]+" + Offset(kFirstNextAt) + "]+" + Offset(kSecondNextAt) + "]+" +
               Offset(kValueAt);
    };
    if (view == ViewWidth::Bits64) {
        // Quoted: the name holds '-'.
        const QString image =
            '"' + QString::fromStdString(fs::path(KOVA_SCAN_CHILD).filename().string()) + '"';
        return {"wide", through(image + "+" + Offset(at.head)), at.wide};
    }
    return {"narrow", through(QString(kDataFile) + "+" + Offset(kNarrowHeadAt)), at.narrow};
}

struct InView {
    ViewWidth view;
};
void PrintTo(const InView& in, std::ostream* os) {
    *os << ViewName(in.view);
}

class PointerScanProcessTest : public ::testing::TestWithParam<InView> {
  protected:
    PointerScanProcessTest() {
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
        if (form_.State().Space.Width() != view) {
            Trigger(form_, "mi64BitView");
        }
        ASSERT_EQ(form_.State().Space.Width(), view);
    }

    QString Hex(Address at) { return QString::fromStdString(form_.State().Space.Hex(at)); }
    QListWidget* List() { return form_.findChild<QListWidget*>("lbResults"); }
    QStringList Listed() { return Items(List()); }
    AddressListPanel* Panel() { return form_.findChild<AddressListPanel*>("lvAddressList"); }
    AddressTableModel* Model() { return static_cast<AddressTableModel*>(Panel()->model()); }
    QString Cell(int row, Column column) { return Model()->Text(row, column); }
    bool Shows(int row, Column column, const QString& text) {
        return QTest::qWaitFor([&] { return Cell(row, column) == text; }, kPatience);
    }
    bool ChildSees(const std::string& name, std::int32_t value) {
        return QTest::qWaitFor([&] { return child_->Get(name) == value; }, kPatience);
    }
    // Edits the current cell in place, as F2, typing and Enter do.
    void EditCell(const QString& typed) { EditCurrentCell(Panel(), typed); }

    test::TempDir dir_;
    const fs::path dataFile_ = dir_ / kDataFile;
    std::optional<ScanChild> child_;
    target::LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{[this] {
        MainFormServices services = LinuxSystemServices(api_, dialogs_, title_, codePage_);
        services.stores.folder = dir_.path();
        return services;
    }()};
};

TEST_P(PointerScanProcessTest, TheChainFoundByTheScanIsKeptByTheRescanInTheProgramStartedAnew) {
    const ViewWidth view = GetParam().view;
    // The data file and the narrow objects are put at pages the child
    // draws itself; only the image and the heap need the kernel to move.
    if (view == ViewWidth::Bits64 && test::AddressRandomization() == 0) {
        GTEST_SKIP() << "the kernel does not randomise where programs load";
    }
    Start(view);
    const Chain first = ChainIn(view, child_->At());
    dialogs_.AnswerQuery(Hex(first.value).toStdString());
    dialogs_.AnswerQuery("5");
    dialogs_.AnswerQuery("1000");
    Trigger(form_, "miPointerScan");
    ASSERT_TRUE(Listed().contains(first.expression))
        << first.expression.toStdString() << " among " << Listed().size() - 1 << " items";
    EXPECT_EQ(Listed().front(), ToQt(codePage_, Texts().listCancel));
    EXPECT_EQ(title_.Get(), "KOVA");

    Start(view);
    const Chain again = ChainIn(view, child_->At());
    ASSERT_EQ(again.expression, first.expression);
    ASSERT_NE(again.value, first.value) << "the value elsewhere";
    ASSERT_TRUE(form_.findChild<QAction*>("miPointerRescan")->isEnabled())
        << "the chains stay for the program started anew";
    dialogs_.AnswerQuery(Hex(again.value).toStdString());
    Trigger(form_, "miPointerRescan");
    const QStringList kept = Listed();
    ASSERT_TRUE(kept.contains(again.expression)) << kept.join(", ").toStdString();

    List()->setCurrentRow(static_cast<int>(kept.indexOf(again.expression)));
    ASSERT_EQ(Model()->rowCount(), 1);
    const QString value = QString::number(child_->Get(again.name).value_or(-1));
    EXPECT_EQ(Cell(0, Column::Address), again.expression + " = " + Hex(again.value));
    EXPECT_TRUE(Shows(0, Column::Value, value));

    Panel()->setFocus();
    Panel()->setCurrentIndex(Model()->index(0, Column::Value));
    EditCell("777");
    EXPECT_EQ(child_->Get(again.name), 777) << "written through the chain";
    Panel()->setCurrentIndex(Model()->index(0, Column::Description));
    QTest::keyClick(Panel(), Qt::Key_Space);
    EXPECT_EQ(Cell(0, Column::Hold), "777") << "held at its value";
    child_->Set(again.name, 5);
    EXPECT_TRUE(ChildSees(again.name, 777)) << "written back";
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

INSTANTIATE_TEST_SUITE_P(Views, PointerScanProcessTest,
                         ::testing::Values(InView{ViewWidth::Bits64}, InView{ViewWidth::Bits32}),
                         [](const ::testing::TestParamInfo<InView>& in) {
                             return ViewName(in.param.view);
                         });

}  // namespace
}  // namespace kova::testing
