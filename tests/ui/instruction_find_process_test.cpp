// Find What Writes and Find What Accesses on real processes through the
// window, in each build's texts and in both views: kova-watch-child, whose
// value two functions write and a third reads, each with one instruction
// the child names. The list names exactly those instructions, in the
// child's own module, with counts that grow; a thread the child starts
// after the find began is caught too; and the child is never traced or
// stopped, as its /proc status shows throughout.

#include <QApplication>
#include <QListWidget>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/watch_child_layout.h"
#include "tests/support/window_driver.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

namespace fs = std::filesystem;

// A wait that ends as soon as what it waits for has happened; long, for a
// busy machine.
constexpr int kPatience = 20000;

const char* ViewName(ViewWidth view) {
    return view == ViewWidth::Bits64 ? "View64" : "View32";
}

// The size of each function's one instruction that touches the value:
// "mov %rsi,(%rdi)", "mov %rax,(%rdi)" and "mov (%rdi),%rax", three bytes
// each.
constexpr Address kTouchSize = 3;

struct InView {
    ViewWidth view;
};
void PrintTo(const InView& in, std::ostream* os) {
    *os << ViewName(in.view);
}

// Whether the process is neither traced nor stopped now, from its status:
// no tracer, and a state other than "T (stopped)" or "t (tracing stop)".
bool RunsFree(int pid, std::string& why) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int seen = 0;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        words >> key >> value;
        if ((key == "State:" && (value == "T" || value == "t")) ||
            (key == "TracerPid:" && value != "0")) {
            why = line;
            return false;
        }
        seen += key == "State:" || key == "TracerPid:";
    }
    if (seen != 2) {
        why = "no status of " + std::to_string(pid);
        return false;
    }
    return true;
}

class InstructionFindProcessTest : public ::testing::TestWithParam<InView> {
  protected:
    InstructionFindProcessTest() {
        form_.resize(900, 500);
        form_.show();
        QApplication::setActiveWindow(&form_);
    }
    ~InstructionFindProcessTest() override {
        // However the test ended, the child was never stopped or traced.
        EXPECT_TRUE(free_) << why_;
    }

    // Starts the child with its loops (paused) and chooses it in the view,
    // its value an 8-byte number.
    void Start(const std::string& loops) {
        const ViewWidth view = GetParam().view;
        const char* program = view == ViewWidth::Bits64 ? KOVA_WATCH_CHILD : KOVA_WATCH_CHILD_LOW;
        child_.emplace(program, std::vector<std::string>{"2000", loops}, std::string{}, 0,
                       test::ChildProcess::Output::Lines);
        const std::optional<watch_child::Layout> layout = watch_child::ParseLayout(child_->line());
        ASSERT_TRUE(layout.has_value()) << child_->error() << " " << child_->line();
        layout_ = *layout;
        module_ = fs::path(program).filename().string();
        ChooseProcess(form_, static_cast<std::uint32_t>(layout_.pid));
        ASSERT_EQ(form_.State().TargetPid, static_cast<ProcessId>(layout_.pid));
        if (form_.State().Space.Width() != view) {
            Trigger(form_, "mi64BitView");
        }
        ASSERT_EQ(form_.State().Space.Width(), view);
        Trigger(form_, "miBytes8");
    }
    std::optional<std::string> Ask(const std::string& command) {
        if (!child_->Send(command + "\n")) {
            return std::nullopt;
        }
        return child_->ReadLine();
    }
    void Find(const char* item) {
        dialogs_.AnswerQuery(form_.State().Space.Hex(layout_.value));
        Trigger(form_, item);
        ASSERT_TRUE(List()->isVisible());
    }

    QListWidget* List() { return form_.findChild<QListWidget*>("lbInstructions"); }
    // The count of hits the list shows for the instruction at address;
    // none while it lists no such instruction. Every look also checks that
    // the child runs free.
    std::optional<std::uint64_t> Count(Address address) {
        if (free_) {
            free_ = RunsFree(layout_.pid, why_);
        }
        const QString item = ItemOf(address);
        if (item.isEmpty()) {
            return std::nullopt;
        }
        return item.section("  ", 1, 1).toULongLong();
    }
    // Waits until the list counts more than `more` hits of the instruction.
    bool CountsMore(Address address, std::uint64_t more = 0) {
        return QTest::qWaitFor([&] { return Count(address).value_or(0) > more; }, kPatience);
    }
    // The listed item of the instruction at address; empty while there is
    // none.
    QString ItemOf(Address address) {
        const QString head = QString::fromStdString(form_.State().Space.Hex(address)) + "  ";
        for (const QString& item : Items(List())) {
            if (item.startsWith(head)) {
                return item;
            }
        }
        return {};
    }
    // The instruction of each function that touches the value.
    Address TouchOf(const watch_child::Function& function) const {
        return function.after - kTouchSize;
    }

    std::optional<test::ChildProcess> child_;
    watch_child::Layout layout_;
    std::string module_;
    bool free_ = true;
    std::string why_;
    target::LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{LinuxSystemServices(api_, dialogs_, title_, codePage_)};
};

TEST_P(InstructionFindProcessTest, ListsTheWritersOrEveryInstructionThatTouchesTheValue) {
    ASSERT_NO_FATAL_FAILURE(Start("abr"));
    ASSERT_NO_FATAL_FAILURE(Find("miFindWhatWrites"));
    ASSERT_TRUE(Ask("run").has_value());
    const Address writerA = TouchOf(layout_.writerA);
    const Address writerB = TouchOf(layout_.writerB);
    const Address reader = TouchOf(layout_.reader);
    ASSERT_EQ(writerA, layout_.writerA.start) << "writer A's store is its first instruction";
    ASSERT_TRUE(CountsMore(writerA)) << Items(List()).join('\n').toStdString();
    ASSERT_TRUE(CountsMore(writerB)) << Items(List()).join('\n').toStdString();

    // Each instruction once, where the child's own symbols put it, in its
    // module, with the instruction it is; and no other (the reader only
    // reads).
    EXPECT_EQ(List()->count(), 3) << Items(List()).join('\n').toStdString();
    EXPECT_FALSE(Count(reader).has_value());
    const auto place = [&](Address at) {
        // The module's name holds '-': the address list quotes it.
        const QString head = QString::fromStdString('"' + module_ + "\"+");
        const QString item = ItemOf(at);
        return item.section("  ", 2, 2).startsWith(head);
    };
    EXPECT_TRUE(place(writerA)) << ItemOf(writerA).toStdString();
    EXPECT_TRUE(place(writerB)) << ItemOf(writerB).toStdString();
    EXPECT_TRUE(ItemOf(writerA).endsWith("  mov qword ptr [rdi], rsi"))
        << ItemOf(writerA).toStdString();
    EXPECT_TRUE(ItemOf(writerB).endsWith("  mov qword ptr [rdi], rax"))
        << ItemOf(writerB).toStdString();

    // The counts grow while the list is shown.
    const std::uint64_t seen = Count(writerA).value_or(0);
    EXPECT_TRUE(CountsMore(writerA, seen));

    // Found Instructions after a choice: the view went to the instruction
    // and the find went on.
    List()->setCurrentRow(static_cast<int>(Items(List()).indexOf(ItemOf(writerA))));
    EXPECT_EQ(form_.State().ViewAddress & ~Address{0xF}, writerA & ~Address{0xF});
    Trigger(form_, "miFoundInstructions");
    EXPECT_TRUE(CountsMore(writerB, Count(writerB).value_or(0)));

    // Every access: the reader too.
    List()->setCurrentRow(0);
    ASSERT_NO_FATAL_FAILURE(Find("miFindWhatAccesses"));
    EXPECT_TRUE(CountsMore(reader)) << Items(List()).join('\n').toStdString();
    EXPECT_TRUE(CountsMore(writerA));
    EXPECT_TRUE(CountsMore(writerB));
    EXPECT_EQ(List()->count(), 4) << Items(List()).join('\n').toStdString();
    EXPECT_TRUE(ItemOf(reader).endsWith("  mov rax, qword ptr [rdi]"))
        << ItemOf(reader).toStdString();

    // Stopped, the counts stand still and the child goes on.
    Trigger(form_, "miStopFinding");
    const std::optional<std::uint64_t> stopped = Count(reader);
    const std::optional<std::string> before = Ask("stop");
    ASSERT_TRUE(Ask("run").has_value());
    QTest::qWait(300);
    EXPECT_EQ(Count(reader), stopped);
    EXPECT_NE(Ask("stop"), before) << "the child ran on";
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

TEST_P(InstructionFindProcessTest, CatchesAThreadStartedAfterTheFindBegan) {
    ASSERT_NO_FATAL_FAILURE(Start("a"));
    ASSERT_NO_FATAL_FAILURE(Find("miFindWhatWrites"));
    ASSERT_TRUE(Ask("run").has_value());
    const Address writerA = TouchOf(layout_.writerA);
    const Address writerB = TouchOf(layout_.writerB);
    ASSERT_TRUE(CountsMore(writerA));
    EXPECT_FALSE(Count(writerB).has_value()) << "nothing calls writer B yet";

    // Writer B's only caller is a thread that did not exist when the
    // breakpoints were set.
    ASSERT_TRUE(Ask("thread b").has_value());
    EXPECT_TRUE(CountsMore(writerB)) << Items(List()).join('\n').toStdString();
    EXPECT_TRUE(CountsMore(writerA, Count(writerA).value_or(0)));
}

INSTANTIATE_TEST_SUITE_P(Views, InstructionFindProcessTest,
                         ::testing::Values(InView{ViewWidth::Bits64}, InView{ViewWidth::Bits32}),
                         [](const ::testing::TestParamInfo<InView>& in) {
                             return ViewName(in.param.view);
                         });

}  // namespace
}  // namespace kova::testing
