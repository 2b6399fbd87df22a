// The window keeps no descriptor of its target between operations and
// leaks none: every kind of operation that opens the target, 10,000 times
// each against the demo target, opens that fail included.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "tests/faults/fault_window.h"
#include "tests/support/child_process.h"
#include "tools/demo_layout.h"

namespace kova::faults {
namespace {

constexpr int kRepetitions = 10000;

class DescriptorTest : public FaultWindowTest {
  public:
    // Open to the table of operations below.
    using FaultWindowTest::dialogs_;
    using FaultWindowTest::FirstRow;
    using FaultWindowTest::form_;
    using FaultWindowTest::Items;
    using FaultWindowTest::PlaceCaret;
    using FaultWindowTest::ReleaseMouseOnView;
    using FaultWindowTest::Trigger;

    // The range search again with the same pattern: a first pass when the
    // results were cleared, a refine pass otherwise.
    void SearchRangeAgain() {
        dialogs_.AnswerQuery("4B 4F 56 41");
        Trigger("miRangeSearchHex");
    }

  protected:
    void SetUp() override {
        ASSERT_NE(demo_.pid(), 0) << demo_.error();
        form_.resize(700, 400);
        form_.show();
        form_.State().TargetPid = DemoPid();
        form_.State().ViewAddress = demo::kReadOnlyPage;
        SetRange("10000000", "10003FFF");
        // The pattern of Search Next and the range search: "KOVA", at
        // 10000000 and 10001000.
        dialogs_.AnswerQuery("4B 4F 56 41");
        Trigger("miRangeSearchHex");
        ASSERT_EQ(Items("lbResults").size(), 3);
        std::ofstream(loadFile_, std::ios::binary) << std::string(0x4000, '\0');

        zombie_ = ::fork();
        if (zombie_ == 0) {
            ::_exit(0);
        }
        ASSERT_GT(zombie_, 0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie_), &info, WEXITED | WNOWAIT), 0);
    }

    void TearDown() override {
        if (zombie_ > 0) {
            ::waitpid(zombie_, nullptr, 0);
        }
    }

    std::uint32_t DemoPid() const { return static_cast<std::uint32_t>(demo_.pid()); }

  public:
    test::DemoProcess demo_;
    pid_t zombie_ = 0;
    // No process ever has this id, so its memory file never opens.
    std::uint32_t noSuchPid_ = target::HighestLinuxProcessId() + 1;
    TempDir dir_;
    std::filesystem::path saveFile_ = dir_ / "saved.bin";
    std::filesystem::path loadFile_ = dir_ / "load.bin";
    int round_ = 0;
};

struct Operation {
    const char* name;
    std::function<void(DescriptorTest&)> run;
    // After the last run: that it did its work, so the count above is not
    // that of an operation that never opened anything.
    std::function<void(DescriptorTest&)> check;
};

void PrintTo(const Operation& operation, std::ostream* out) {
    *out << operation.name;
}

// The commands that open the target, run by the kind whose opens fail: on a
// zombie (its memory file opens, then shows no memory), on an id no process
// can have, and on id 0.
const std::vector<std::function<void(DescriptorTest&)>>& CommandsThatOpen();

class EveryKindOfOperation : public DescriptorTest,
                             public ::testing::WithParamInterface<Operation> {};

TEST_P(EveryKindOfOperation, LeavesNoDescriptorBehind) {
    const Operation& operation = GetParam();
    // Once first: what Qt opens for itself on first use is not the
    // operation's.
    operation.run(*this);
    const std::vector<std::string> before = OpenDescriptors();
    for (int i = 0; i < kRepetitions; ++i) {
        operation.run(*this);
        const std::vector<std::string> held = DescriptorsOf(demo_.pid());
        ASSERT_TRUE(held.empty()) << "after operation " << i << ": " << held.front();
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
    operation.check(*this);
}

QString DemoEntryStart(const DescriptorTest& t) {
    return Hex8(static_cast<std::uint32_t>(t.demo_.pid())) + " ";
}

bool Listed(DescriptorTest& t, const char* list, const QString& start) {
    for (const QString& item : t.Items(list)) {
        if (item.startsWith(start)) {
            return true;
        }
    }
    return false;
}

const Operation kOperations[] = {
    {"Redraw", [](DescriptorTest& t) { t.form_.RefreshView(); },
     [](DescriptorTest& t) { EXPECT_TRUE(t.FirstRow().startsWith("10000000  4B 4F 56 41")); }},
    {"Jump", [](DescriptorTest& t) { t.Trigger("miJump"); },
     [](DescriptorTest& t) {
         EXPECT_TRUE(t.Items("lbRegion").contains("10001000-10001FFF(00001000)"));
     }},
    {"SearchNext",
     [](DescriptorTest& t) {
         t.form_.State().ViewAddress = demo::kReadOnlyPage;
         t.Trigger("miSearchNext");
     },
     [](DescriptorTest& t) { EXPECT_EQ(t.form_.State().ViewAddress, demo::kReadWritePage); }},
    {"RangeSearch",
     [](DescriptorTest& t) {
         t.Trigger("miClearResults");
         t.SearchRangeAgain();
     },
     [](DescriptorTest& t) { EXPECT_EQ(t.Items("lbResults").size(), 3); }},
    {"Refine", [](DescriptorTest& t) { t.SearchRangeAgain(); },
     [](DescriptorTest& t) { EXPECT_EQ(t.Items("lbResults").size(), 3); }},
    {"Edit",
     [](DescriptorTest& t) {
         t.dialogs_.AnswerQuery("10001100");
         t.dialogs_.AnswerQuery(ValueToHex(static_cast<std::uint32_t>(++t.round_ & 0xFF), 2));
         t.Trigger("miEditHex");
     },
     [](DescriptorTest& t) {
         EXPECT_EQ(PeekMemory(t.demo_.pid(), demo::kReadWritePage + 0x100, 1),
                   std::vector<std::uint8_t>{static_cast<std::uint8_t>(t.round_ & 0xFF)});
     }},
    {"ClickEdit",
     [](DescriptorTest& t) {
         t.form_.State().ViewAddress = demo::kReadWritePage;
         t.form_.RefreshView();
         t.PlaceCaret(1, 10);  // the first byte of the second row, 10001010
         t.dialogs_.AnswerQuery(ValueToHex(static_cast<std::uint32_t>(++t.round_ & 0xFF), 2));
         t.ReleaseMouseOnView();
     },
     [](DescriptorTest& t) {
         EXPECT_EQ(PeekMemory(t.demo_.pid(), demo::kReadWritePage + 0x10, 1),
                   std::vector<std::uint8_t>{static_cast<std::uint8_t>(t.round_ & 0xFF)});
     }},
    {"Save",
     [](DescriptorTest& t) {
         if (std::filesystem::exists(t.saveFile_)) {
             t.dialogs_.AnswerNotice(NoticeAnswer::Yes);
         }
         t.dialogs_.AnswerFile(t.saveFile_);
         t.Trigger("miSaveToFile");
     },
     [](DescriptorTest& t) { EXPECT_EQ(std::filesystem::file_size(t.saveFile_), 0x4000u); }},
    {"Load",
     [](DescriptorTest& t) {
         t.dialogs_.AnswerFile(t.loadFile_);
         t.Trigger("miLoadFromFile");
     },
     [](DescriptorTest& t) {
         EXPECT_EQ(PeekMemory(t.demo_.pid(), demo::kReadWritePage, 0x800),
                   std::vector<std::uint8_t>(0x800, 0));
     }},
    {"OpenProcess", [](DescriptorTest& t) { t.Trigger("miOpenProcess"); },
     [](DescriptorTest& t) {
         EXPECT_TRUE(t.Items("lbProcess").contains(DemoEntryStart(t) + "kova-demo-target"));
     }},
    {"OpenProcessNtEveryId",
     [](DescriptorTest& t) {
         t.dialogs_.AnswerQuery("FFFFFFFF");
         t.Trigger("miOpenProcessNT");
     },
     [](DescriptorTest& t) { EXPECT_TRUE(Listed(t, "lbProcess", DemoEntryStart(t))); }},
    // Nothing to see: an open that succeeded would have asked for an answer
    // that is not queued.
    {"OpensThatFail",
     [](DescriptorTest& t) {
         const auto& commands = CommandsThatOpen();
         const int round = t.round_++;
         const std::uint32_t pids[] = {static_cast<std::uint32_t>(t.zombie_), t.noSuchPid_, 0};
         t.form_.State().TargetPid = pids[round % 3];
         commands[static_cast<std::size_t>(round / 3) % commands.size()](t);
     },
     [](DescriptorTest& t) { EXPECT_EQ(t.Items("lbResults"), QStringList{"Cancel"}); }},
};

const std::vector<std::function<void(DescriptorTest&)>>& CommandsThatOpen() {
    static const std::vector<std::function<void(DescriptorTest&)>> commands = {
        [](DescriptorTest& t) { t.form_.RefreshView(); },
        [](DescriptorTest& t) { t.Trigger("miJump"); },
        [](DescriptorTest& t) { t.Trigger("miSearchNext"); },
        [](DescriptorTest& t) {
            t.Trigger("miClearResults");
            t.SearchRangeAgain();
        },
        // With no target, none of these asks anything.
        [](DescriptorTest& t) { t.Trigger("miEditHex"); },
        [](DescriptorTest& t) { t.Trigger("miSaveToFile"); },
        [](DescriptorTest& t) { t.Trigger("miLoadFromFile"); },
    };
    return commands;
}

INSTANTIATE_TEST_SUITE_P(Faults, EveryKindOfOperation, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& param) {
                             return std::string(param.param.name);
                         });

// The check above can see the descriptors: the target's memory file and its
// map file are held while an edit's prompt is up, and gone once the edit has
// ended.
TEST_F(DescriptorTest, AnOperationHoldsTheTargetOnlyWhileItRuns) {
    std::vector<std::string> during;
    dialogs_.WhileOpen([&] { during = DescriptorsOf(demo_.pid()); });
    dialogs_.AnswerQuery("10001100");
    dialogs_.CancelQuery();
    Trigger("miEditHex");
    dialogs_.WhileOpen(nullptr);
    // Each entry reads "FD -> PATH".
    std::vector<std::string> files;
    for (const std::string& descriptor : during) {
        files.push_back(descriptor.substr(descriptor.find(" -> ") + 4));
    }
    std::sort(files.begin(), files.end());
    const std::string folder = "/proc/" + std::to_string(demo_.pid());
    EXPECT_EQ(files, (std::vector<std::string>{folder + "/maps", folder + "/mem"}));
    EXPECT_TRUE(DescriptorsOf(demo_.pid()).empty());
}

}  // namespace
}  // namespace kova::faults
