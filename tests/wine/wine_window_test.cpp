// A real Windows program under Wine, found, read and edited as a user would:
// the process list names it by its .exe, and the window shows and changes
// the memory the program allocated, as the program itself then reports.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/address_space.h"
#include "core/codecs.h"
#include "target/linux_process_api.h"
#include "target/process_list.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/window_driver.h"
#include "tests/wine/wine_program.h"
#include "tests/wine/wine_target_layout.h"
#include "ui/address_table_model.h"
#include "ui/main_form.h"
#include "ui/qt_text.h"
#include "ui/text_table.h"

namespace kova::wine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = KOVA_WINE_MARKER;

// Bytes as the program reports them: two hex digits each, no blanks.
std::string Hex(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        hex += ValueToHex(static_cast<unsigned char>(c), 2);
    }
    return hex;
}

std::string Entry(pid_t pid, std::string_view name) {
    return ValueToHex(static_cast<std::uint32_t>(pid), 8) + " " + std::string(name);
}

// The process list's entries of pid, as the list shows them in the code page.
std::vector<std::string> EntriesOf(const std::vector<target::ProcessEntry>& list, pid_t pid,
                                   const CodePage& codePage) {
    std::vector<std::string> found;
    for (const target::ProcessEntry& entry : list) {
        if (entry.pid == static_cast<std::uint32_t>(pid)) {
            found.push_back(Entry(pid, codePage.FromUtf8(entry.name, 259)));
        }
    }
    return found;
}

// What the program's "ready" line tells besides its Windows id: where its
// image's global is and where the image was loaded.
struct ImageAddresses {
    Address global = 0;
    Address base = 0;
};

std::optional<ImageAddresses> ParseReady(const std::string& line) {
    std::istringstream words(line);
    std::string ready;
    unsigned long windowsId = 0;
    ImageAddresses image;
    if (words >> ready >> windowsId >> std::hex >> image.global >> image.base && ready == "ready") {
        return image;
    }
    return std::nullopt;
}

// An address as the 64-bit view writes it.
std::string Wide(Address address) {
    return ValueToHex(address, 12);
}

// An entry of the 64-bit view's Jump list, "first-last(size)" in twelve
// digits each, then a blank and the region's name when it has one.
struct JumpEntry {
    QString text;
    Address first = 0;
    Address last = 0;
    std::string name;
};

std::optional<JumpEntry> ParseJumpEntry(const QString& text) {
    const std::string entry = text.toStdString();
    if (entry.size() < 39 || entry[12] != '-' || entry[25] != '(' || entry[38] != ')') {
        return std::nullopt;
    }
    const auto first =
        HexToNumber(std::string_view(entry).substr(0, 12), SpaceEnd(ViewWidth::Bits64));
    const auto last =
        HexToNumber(std::string_view(entry).substr(13, 12), SpaceEnd(ViewWidth::Bits64));
    if (!first || !last) {
        return std::nullopt;
    }
    if (entry.size() == 39) {
        return JumpEntry{text, *first, *last, {}};
    }
    if (entry[39] != ' ') {
        return std::nullopt;
    }
    return JumpEntry{text, *first, *last, entry.substr(40)};
}

// The Jump list's entry whose region holds address.
std::optional<JumpEntry> EntryCovering(const QStringList& items, Address address) {
    for (const QString& item : items) {
        const auto entry = ParseJumpEntry(item);
        if (entry && entry->first <= address && address <= entry->last) {
            return entry;
        }
    }
    return std::nullopt;
}

// Whether process pid runs in the prefix, by its environment.
bool InPrefix(std::uint32_t pid, const fs::path& prefix) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environment{std::istreambuf_iterator<char>(file), {}};
    return environment.find(std::string("WINEPREFIX=") + prefix.string() + '\0') !=
           std::string::npos;
}

// The prefix of every test here, made before the first and ended after the
// last: its first start takes tens of seconds.
class WineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { prefix = std::make_unique<WinePrefix>(); }
    void TearDown() override {
        EXPECT_TRUE(prefix->End()) << "Wine processes were still running and had to be killed";
        prefix.reset();
    }

    static inline std::unique_ptr<WinePrefix> prefix;
};

::testing::Environment* const kWineEnvironment =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

class WineTest : public ::testing::Test {
  protected:
    static WinePrefix& Prefix() { return *WineEnvironment::prefix; }

    // The program started with that path, once it has reported ready (the
    // line in ready, when given); the Linux process is the loader that was
    // started.
    std::unique_ptr<WineProgram> Start(const std::string& path, std::string* ready = nullptr) {
        auto program = std::make_unique<WineProgram>(Prefix(), path);
        if (program->pid() == 0) {
            ADD_FAILURE() << program->error();
            return program;
        }
        const auto line = program->ReadLine(240s);
        EXPECT_TRUE(line && line->starts_with("ready")) << path << ": " << line.value_or("(none)");
        if (ready != nullptr) {
            *ready = line.value_or("");
        }
        std::error_code unreadable;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program->pid()) + "/exe", unreadable),
                  fs::path(WineLoader()))
            << "the Linux process runs Wine's loader";
        return program;
    }

    // What the program sees in its buffer now, or with KOVA_WINE_REPORT_IMAGE
    // in the global of its image.
    static std::string Report(WineProgram& program, std::string_view request = "report") {
        EXPECT_TRUE(program.WriteLine(request));
        return program.ReadLine(60s).value_or("(no report)");
    }
};

TEST_F(WineTest, ProcessListNamesEachProgramByItsExe) {
    // By a Unix path; then a copy inside the prefix, with a name outside
    // ASCII, by a DOS path.
    auto byUnixPath = Start(WineTargetProgram());
    ASSERT_NE(byUnixPath->pid(), 0);
    const std::string copy = "kova-wine-caf\xC3\xA9.exe";
    fs::copy_file(WineTargetProgram(), Prefix().DriveC() / copy);
    auto byDosPath = Start("C:\\" + copy);
    ASSERT_NE(byDosPath->pid(), 0);

    const CodePage codePage("CP1252");
    target::LinuxProcessApi api;
    const std::vector<target::ProcessEntry> list = target::ListProcessesBySnapshot(api);
    const struct {
        const char* what;
        pid_t pid;
        std::string name;
    } cases[] = {
        {"Unix path", byUnixPath->pid(), "kova-wine-target.exe"},
        {"DOS path", byDosPath->pid(), "kova-wine-caf\xE9.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EntriesOf(list, c.pid, codePage), std::vector<std::string>{Entry(c.pid, c.name)});
    }

    // Wine's own services, which Wine starts by their DOS paths, are listed
    // by theirs. They may come up after the program.
    const auto servicesListed = [&] {
        for (const target::ProcessEntry& entry : target::ListProcessesBySnapshot(api)) {
            if (entry.name == "services.exe" && InPrefix(entry.pid, Prefix().path())) {
                return true;
            }
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool services = servicesListed();
    while (!services && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        services = servicesListed();
    }
    EXPECT_TRUE(services) << "no services.exe of the prefix listed";

    EXPECT_EQ(byUnixPath->End(), 0);
    EXPECT_EQ(byDosPath->End(), 0);
}

class WineWindowTest : public WineTest {
  protected:
    void Trigger(const char* item) { testing::Trigger(form_, item); }

    QListWidget* List(const char* name) { return form_.findChild<QListWidget*>(name); }

    QStringList Items(const char* name) { return testing::Items(List(name)); }

    // Clicks the entry of the shown list, as the user would.
    void Choose(const char* name, const QString& entry) {
        const int index = static_cast<int>(Items(name).indexOf(entry));
        ASSERT_GT(index, 0) << entry.toStdString() << " not in "
                            << Items(name).join(" | ").toStdString();
        List(name)->setCurrentRow(index);
    }

    QPlainTextEdit* View() { return form_.findChild<QPlainTextEdit*>("mmView"); }

    QString FirstRow() { return View()->toPlainText().section('\n', 0, 0); }

    // The dump's first count rows.
    QStringList Rows(int count) { return View()->toPlainText().split('\n').mid(0, count); }

    const TextTable& texts_ = Texts();
    CodePage codePage_{texts_.codePage};
    target::LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    testing::ScriptedDialogs dialogs_{title_};
    TMainForm form_{testing::LinuxSystemServices(api_, dialogs_, title_, codePage_)};
};

TEST_F(WineWindowTest, ShowsAndEditsTheMemoryTheProgramAllocated) {
    auto program = Start(WineTargetProgram());
    ASSERT_NE(program->pid(), 0);
    form_.resize(700, 400);
    form_.show();

    // Open Process, the program's entry; Jump, its buffer's region.
    Trigger("miOpenProcess");
    ASSERT_NO_FATAL_FAILURE(
        Choose("lbProcess", QString::fromStdString(Entry(program->pid(), "kova-wine-target.exe"))));
    EXPECT_EQ(form_.State().TargetPid, static_cast<std::uint32_t>(program->pid()));
    EXPECT_EQ(form_.windowTitle(), "KOVA kova-wine-target.exe");
    // A 64-bit Windows program maps above 4 GiB: it opens in the 64-bit
    // view, and the buffer below is reached in the 32-bit one as well.
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64);
    Trigger("mi64BitView");
    Trigger("miJump");
    ASSERT_NO_FATAL_FAILURE(Choose("lbRegion", "20000000-2000FFFF(00010000)"));
    EXPECT_EQ(form_.State().ViewAddress, KOVA_WINE_BUFFER_ADDRESS);
    EXPECT_EQ(FirstRow(),
              "20000000  4B 4F 56 41 20 57 49 4E 45 20 54 41 52 47 45 54  KOVA WINE TARGET ");

    // Edit Hex over "WINE", answered as a user would.
    dialogs_.AnswerQuery("20000005");
    dialogs_.AnswerQuery("4C 49 56 45");
    Trigger("miEditHex");
    const auto prompts = dialogs_.CallsOf<testing::QueryCall>();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1].prompt, "20000005");
    EXPECT_TRUE(prompts[1].text.starts_with("57 49 4E 45 20 54")) << prompts[1].text;

    std::string expected(kMarker);
    expected.replace(5, 4, "LIVE");
    expected.resize(KOVA_WINE_REPORT_SIZE, '\0');
    EXPECT_EQ(Report(*program), Hex(expected)) << "the program's own view of its buffer";
    EXPECT_EQ(FirstRow(),
              "20000000  4B 4F 56 41 20 4C 49 56 45 20 54 41 52 47 45 54  KOVA LIVE TARGET ");
    EXPECT_EQ(program->End(), 0);
}

TEST_F(WineWindowTest, ShowsAndEditsTheProgramsImageInThe64BitView) {
    std::string readyLine;
    auto program = Start(WineTargetProgram(), &readyLine);
    ASSERT_NE(program->pid(), 0);
    const std::optional<ImageAddresses> image = ParseReady(readyLine);
    ASSERT_TRUE(image) << readyLine;
    // Where MinGW links a program's image, out of the 32-bit view's reach.
    ASSERT_GE(image->base, SpaceEnd(ViewWidth::Bits32)) << readyLine;
    ASSERT_LT(image->global, SpaceEnd(ViewWidth::Bits64)) << readyLine;
    ASSERT_EQ(image->global % KOVA_WINE_IMAGE_ALIGNMENT, 0u) << readyLine;
    form_.resize(700, 400);
    form_.show();

    // Its image lies above 4 GiB, so choosing the program turns the 64-bit
    // view on, although Wine's own memory and the buffer lie below.
    Trigger("miOpenProcess");
    ASSERT_NO_FATAL_FAILURE(
        Choose("lbProcess", QString::fromStdString(Entry(program->pid(), "kova-wine-target.exe"))));
    auto* wideView = form_.findChild<QAction*>("mi64BitView");
    ASSERT_NE(wideView, nullptr);
    EXPECT_TRUE(wideView->isChecked());
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64);

    // The image's first page, its headers, is mapped from the program's
    // file and named by the file's path. Its .data is listed too, by a name
    // not checked here: Wine copies a section whose place in the file is not
    // page-aligned into memory of its own, which the maps leave unnamed,
    // and maps one that is from the file.
    Trigger("miJump");
    const QStringList regions = Items("lbRegion");
    const std::optional<JumpEntry> headers = EntryCovering(regions, image->base);
    ASSERT_TRUE(headers) << Wide(image->base) << " not in " << regions.join(" | ").toStdString();
    EXPECT_EQ(headers->first, image->base);
    EXPECT_EQ(headers->name, fs::canonical(WineTargetProgram()).string())
        << "program run by its path";
    EXPECT_TRUE(EntryCovering(regions, image->global))
        << Wide(image->global) << " not in " << regions.join(" | ").toStdString();
    ASSERT_NO_FATAL_FAILURE(Choose("lbRegion", headers->text));
    EXPECT_EQ(form_.State().ViewAddress, image->base);
    EXPECT_TRUE(FirstRow().startsWith(QString::fromStdString(Wide(image->base) + "  4D 5A ")))
        << FirstRow().toStdString();

    // Jump, Other, the global's address in twelve digits.
    Trigger("miJump");
    dialogs_.AnswerQuery(Wide(image->global));
    ASSERT_NO_FATAL_FAILURE(Choose("lbRegion", "Other"));
    EXPECT_EQ(form_.State().ViewAddress, image->global);
    EXPECT_EQ(
        Rows(2),
        (QStringList{QString::fromStdString(Wide(image->global)) +
                         "  4B 4F 56 41 20 57 49 4E 45 20 49 4D 41 47 45 20  KOVA WINE IMAGE  ",
                     QString::fromStdString(Wide(image->global + 16)) +
                         "  44 41 54 41 20 41 42 4F 56 45 20 34 20 47 69 42  DATA ABOVE 4 GiB "}));

    // Edit Hex over "WINE", then a click into the second row's hex at
    // "ABOVE", answered as a user would.
    dialogs_.AnswerQuery(Wide(image->global + 5));
    dialogs_.AnswerQuery("4C 49 56 45");
    Trigger("miEditHex");
    dialogs_.AnswerQuery("42 45 4C 4F 57");
    // Twelve digits, two blanks, five bytes of three characters.
    testing::ClickView(View(), 1, 12 + 2 + 5 * 3);
    const auto prompts = dialogs_.CallsOf<testing::QueryCall>();
    ASSERT_EQ(prompts.size(), 4u);
    EXPECT_EQ(prompts[1].text, Wide(image->global)) << "offered the view's address";
    EXPECT_EQ(prompts[2].prompt, Wide(image->global + 5));
    EXPECT_EQ(prompts[2].text, "57 49 4E 45 20 49 4D 41");
    EXPECT_EQ(prompts[3].caption, "Edit Hex");
    EXPECT_EQ(prompts[3].prompt, Wide(image->global + 21));
    EXPECT_EQ(prompts[3].text, "41 42 4F 56 45 20 34 20");

    EXPECT_EQ(Report(*program, KOVA_WINE_REPORT_IMAGE), Hex("KOVA LIVE IMAGE DATA BELOW 4 GiB"))
        << "the program's own view of its global";
    EXPECT_EQ(
        Rows(2),
        (QStringList{QString::fromStdString(Wide(image->global)) +
                         "  4B 4F 56 41 20 4C 49 56 45 20 49 4D 41 47 45 20  KOVA LIVE IMAGE  ",
                     QString::fromStdString(Wide(image->global + 16)) +
                         "  44 41 54 41 20 42 45 4C 4F 57 20 34 20 47 69 42  DATA BELOW 4 GiB "}));
    EXPECT_EQ(program->End(), 0);
}

// Wine copies the sections of a Windows program it cannot map from the
// file into anonymous memory between the file's own mappings: an address
// there is still the program's, kept by its name (quoted for its '-'),
// whose case Windows does not count.
TEST_F(WineWindowTest, TheAddressListKeepsThePlacesOfTheProgramsImageByItsName) {
    std::string readyLine;
    auto program = Start(WineTargetProgram(), &readyLine);
    ASSERT_NE(program->pid(), 0);
    const std::optional<ImageAddresses> image = ParseReady(readyLine);
    ASSERT_TRUE(image) << readyLine;
    form_.resize(700, 400);
    form_.show();
    Trigger("miOpenProcess");
    ASSERT_NO_FATAL_FAILURE(
        Choose("lbProcess", QString::fromStdString(Entry(program->pid(), "kova-wine-target.exe"))));

    const std::string offset = ValueToHex(image->global - image->base, 0);
    for (const std::string& typed : {Wide(image->global), "\"KOVA-WINE-TARGET.EXE\"+" + offset}) {
        dialogs_.AnswerQuery(typed);
        dialogs_.AnswerQuery("");
        Trigger("miAddAddress");
    }
    auto* model = static_cast<AddressTableModel*>(
        form_.findChild<QAbstractItemView*>("lvAddressList")->model());
    ASSERT_EQ(model->rowCount(), 2);
    const QString resolved = QString::fromStdString(" = " + Wide(image->global));
    EXPECT_EQ(model->Text(0, AddressTableModel::Address),
              QString::fromStdString("\"kova-wine-target.exe\"+" + offset) + resolved);
    EXPECT_EQ(model->Text(1, AddressTableModel::Address),
              QString::fromStdString("\"KOVA-WINE-TARGET.EXE\"+" + offset) + resolved);
    // "KOVA" as a little-endian 4-byte number, written anew through the list.
    EXPECT_EQ(model->Text(1, AddressTableModel::Value), "1096175435");
    ASSERT_TRUE(model->setData(model->index(1, AddressTableModel::Value), "1163282764",
                               Qt::EditRole));  // "LIVE"
    EXPECT_EQ(Report(*program, KOVA_WINE_REPORT_IMAGE), Hex("LIVE WINE IMAGE DATA ABOVE 4 GiB"));
    EXPECT_EQ(program->End(), 0);
}

// Find What Writes in a Windows program: the one instruction of its image
// that writes the global, named by the program's file and counted once a
// write, while the program runs on under Wine.
TEST_F(WineWindowTest, FindWhatWritesNamesTheProgramsOwnInstruction) {
    auto program = Start(WineTargetProgram());
    ASSERT_NE(program->pid(), 0);
    ASSERT_TRUE(program->WriteLine(KOVA_WINE_TOUCH));
    std::istringstream answer(program->ReadLine(60s).value_or(""));
    Address touched = 0;
    ASSERT_TRUE(answer >> std::hex >> touched) << "no answer to touch";
    form_.resize(900, 400);
    form_.show();
    Trigger("miOpenProcess");
    ASSERT_NO_FATAL_FAILURE(
        Choose("lbProcess", QString::fromStdString(Entry(program->pid(), "kova-wine-target.exe"))));
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64);

    dialogs_.AnswerQuery(Wide(touched));
    Trigger("miFindWhatWrites");
    ASSERT_TRUE(List("lbInstructions")->isVisible());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(program->WriteLine(KOVA_WINE_TOUCH));
        ASSERT_TRUE(program->ReadLine(60s).has_value());
    }
    const auto listed = [&] { return Items("lbInstructions"); };
    const bool counted = QTest::qWaitFor(
        [&] { return listed().size() == 2 && listed()[1].section("  ", 1, 1) == "5"; }, 20000);
    ASSERT_TRUE(counted) << listed().join('\n').toStdString();
    const QString item = listed()[1];
    EXPECT_TRUE(item.section("  ", 2, 2).startsWith("\"kova-wine-target.exe\"+"))
        << item.toStdString();
    EXPECT_TRUE(item.section("  ", 3).startsWith("mov dword ptr [rip + ")) << item.toStdString();
    Trigger("miStopFinding");
    EXPECT_TRUE(dialogs_.CallsOf<testing::NoticeCall>().empty());
    EXPECT_EQ(program->End(), 0);
}

}  // namespace
}  // namespace kova::wine
