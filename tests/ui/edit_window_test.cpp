// Editing the target's bytes and moving the search range to and from a file
// through the window's commands: on a simulated system with scripted dialogs,
// and on the demo target, whose memory is then read past the program.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"
#include "tests/edit/hooked_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "tools/demo_layout.h"

namespace kova::testing {
namespace {

namespace fs = std::filesystem;
using namespace kova::target;
using ByteVector = std::vector<std::uint8_t>;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Takes a by value and grows that copy, so neither argument changes. The tests use it to build
// "the bytes written, then the next byte as it was" for one comparison.
ByteVector Concat(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One byte per character and no terminator: "kova" gives four bytes.
ByteVector BytesOf(std::string_view text) {
    return ByteVector(text.begin(), text.end());
}

// --- simulated target ---

constexpr std::uint32_t kPid = 0x1234;
// The two pages touch, so a read or write that starts near the end of the first runs into the
// second. The tests use that boundary for partial transfers: from 400FFC four bytes are left.
constexpr std::uint32_t kPage = 0x00400000;      // rw-
constexpr std::uint32_t kNoAccess = 0x00401000;  // right after it

// The rw page: a first row mixing printable and control bytes, then each
// offset's low byte.
std::uint8_t PageByte(std::uint32_t offset) {
    static constexpr std::uint8_t kFirstRow[16] = {0x41, 0x42, 0x00, 0x43, 0x1F, 0x7F, 0xFF, 0x20,
                                                   0x7E, 0x80, 0xA5, 0x44, 0x09, 0x45, 0x46, 0x47};
    // From offset 16 on, the value repeats every 256 bytes: offset 0x1A holds 1A, offset 0x100
    // holds 00 and offset 0x114 holds 14. Expected bytes in the cases below are written out from
    // this rule.
    return offset < 16 ? kFirstRow[offset] : static_cast<std::uint8_t>(offset & 0xFF);
}

// Computes the starting contents from PageByte instead of reading the simulated process, so it
// still gives the original bytes after a test has changed the page. PageBytes(0x1A, 3) is 1A 1B
// 1C.
ByteVector PageBytes(std::uint32_t offset, std::uint32_t count) {
    ByteVector bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes.push_back(PageByte(offset + i));
    }
    return bytes;
}

// Passes everything on, but while refuseWrite is set refuses the opens that
// ask for the write right: a target the view can read and the edits cannot
// open.
class WriteRefusingApi : public edit::HookedProcessApi {
  public:
    using HookedProcessApi::HookedProcessApi;
    // Off at first, so the fixture can show the page. A test that sets it has to clear it again
    // before it counts on an edit.
    bool refuseWrite = false;

    HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                       const AddressSpace& space) override {
        // The write bit alone decides. An open that asks for reading goes through even while the
        // flag is set, and a refused one returns before it reaches the wrapped system.
        if (refuseWrite && (desiredAccess & PROCESS_VM_WRITE) != 0) {
            return kNoHandle;
        }
        return HookedProcessApi::OpenProcess(desiredAccess, processId, space);
    }
};

class EditWindowTest : public ::testing::Test {
  protected:
    // The regions and TargetPid are in place before ShowFrom, because its refresh is what fills
    // the dump the tests then click on and compare with.
    EditWindowTest() {
        auto& process = simulated_.AddProcess(kPid, "game");
        process.AddRegion(kPage, 0x1000, PAGE_READWRITE, MEM_COMMIT, PageBytes(0, 0x1000));
        process.AddRegion(kNoAccess, 0x1000, PAGE_NOACCESS, MEM_COMMIT, 0x22);
        form_.resize(700, 400);
        form_.show();
        form_.State().TargetPid = kPid;
        ShowFrom(kPage);
    }

    // Clears the log after the refresh, so that what Writes() finds later comes from the command
    // under test and not from the set-up.
    void ShowFrom(std::uint32_t viewAddress) {
        form_.State().ViewAddress = viewAddress;
        form_.RefreshView();
        simulated_.ClearCallLog();
    }

    // Inside kova::testing the name testing means this namespace, so the call reaches the free
    // helper instead of this method again. GoogleTest's own namespace has to be spelled ::testing
    // here for the same reason.
    void Trigger(const char* item) { testing::Trigger(form_, item); }

    QPlainTextEdit* View() { return form_.findChild<QPlainTextEdit*>("mmView"); }

    // Element n is the dump row for the view address plus 16 * n, so with the view at kPage row 3
    // starts at 00400030.
    QStringList Rows() { return View()->toPlainText().split('\n'); }

    // With selectTo left at -1 the click leaves a bare caret. Any other column makes a selection
    // from column to selectTo, which may also run leftwards.
    void ClickAt(int row, int column, int selectTo = -1) {
        ClickView(View(), row, column, selectTo);
    }

    void SetRange(const char* first, const char* last) {
        testing::SetRange(form_, dialogs_, first, last);
    }

    // Looks into the simulated process directly, past api_ and the form, so refuseWrite has no say
    // in it. The process pointer is used unchecked because the constructor added kPid.
    ByteVector Peek(std::uint32_t address, std::uint32_t count) {
        return simulated_.FindProcess(kPid)->Peek(address, count);
    }

    // Puts the page back as it started and shows it from its start.
    void ResetPage() {
        // The bytes go back before the view is drawn, so the dump shows the starting page.
        // ShowFrom then empties the log, which gives every case that begins here a count of writes
        // from zero.
        simulated_.FindProcess(kPid)->Poke(kPage, PageBytes(0, 0x1000));
        ShowFrom(kPage);
    }

    // Picks the logged calls by the name they start with. The result covers the time since the log
    // was last cleared, so a test compares its size with the writes of one case.
    std::vector<std::string> Writes() const {
        std::vector<std::string> writes;
        for (const std::string& call : simulated_.CallLog()) {
            if (call.starts_with("WriteProcessMemory")) {
                writes.push_back(call);
            }
        }
        return writes;
    }

    // Changes a byte the view shows (row 3 from kPage), so that a redraw can
    // be told from none.
    void ChangeBehindTheView() {
        // Nothing is refreshed here, so the dump goes on showing the original 30 at this address
        // until some command redraws it. The cases that check Redrawn() keep their own writes away
        // from offset 0x30.
        simulated_.FindProcess(kPid)->Poke(kPage + 0x30, ByteVector{0xEE});
    }
    // Holds only while the view starts at kPage. value(3) gives an empty string if there are fewer
    // rows, so a short dump reads as "not redrawn" instead of failing an index check.
    bool Redrawn() { return Rows().value(3).startsWith("00400030  EE"); }

    // Returns a copy of the prompts recorded so far, in the order they were shown. They add up
    // over the cases of a test, so a case takes the count beforehand or looks at the last one.
    std::vector<QueryCall> Prompts() const { return dialogs_.CallsOf<QueryCall>(); }

    // The order of these members matters: api_ wraps simulated_, dialogs_ uses title_, and form_
    // is built from the four before it. Destruction runs the other way, so the form goes before
    // what it was given.
    SimulatedProcessApi simulated_;
    WriteRefusingApi api_{simulated_};
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    CodePage codePage_{Texts().codePage};
    TMainForm form_{SimulatedSystemServices(api_, dialogs_, title_, codePage_)};
    TempDir dir_;
};

// Display text of the page's first row: A5 stands in for control bytes,
// 7F and FF.
const std::string kFirstRowText =
    "AB\xA5"
    "C\xA5\xA5\xA5 ~\x80\xA5"
    "D\xA5"
    "EFG";

// One menu edit with two prompts: typedAddress answers the first, prompt is the label expected on
// the second, and offered is the text expected in it.
struct MenuPromptCase {
    const char* item;
    const char* caption;
    const char* typedAddress;
    const char* prompt;
    std::string offered;
};

// Each case answers the address prompt and cancels the one for the bytes, so both prompts can be
// examined without anything being written.
TEST_F(EditWindowTest, MenuEditsAskForTheAddressThenOfferTheBytesThere) {
    // The prompts offer up to eight bytes. From 400004 these are bytes 4 to 11 of the first row.
    // From 400FFC four are left before the no-access page, FC FD FE FF, and FF is shown as A5.
    const MenuPromptCase cases[] = {
        {"miEditHex", "Edit Hex", "400004", "00400004", "1F 7F FF 20 7E 80 A5 44"},
        {"miEditString", "Edit String", "400000", "00400000", kFirstRowText.substr(0, 8)},
        // The read stops at the no-access page: only what it delivered.
        {"miEditString", "Edit String", "400FFC", "00400FFC", "\xFC\xFD\xFE\xA5"},
        {"miEditHex", "Edit Hex", "401000", "00401000", ""},
        // Text that is no address gives MinAppAddress, where nothing is.
        {"miEditHex", "Edit Hex", "zz", "00010000", ""},
    };
    for (const MenuPromptCase& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " " + c.typedAddress);
        // The view starts at an address that no case types. The second prompt can then be seen to
        // follow the typed address, while the first still offers the view's.
        ShowFrom(kPage + 0x10);
        const std::size_t before = Prompts().size();
        dialogs_.AnswerQuery(c.typedAddress);
        dialogs_.CancelQuery();
        Trigger(c.item);
        // The references below point into this local copy. Taken straight from Prompts() they
        // would refer to a temporary that is gone by the next statement.
        const auto prompts = Prompts();
        ASSERT_EQ(prompts.size(), before + 2);
        const QueryCall& address = prompts[before];
        const QueryCall& bytes = prompts[before + 1];
        EXPECT_EQ(address.caption, c.caption);
        EXPECT_EQ(address.prompt, "Input Address");
        EXPECT_EQ(address.text, "00400010") << "the view address, eight digits";
        EXPECT_EQ(bytes.caption, c.caption);
        EXPECT_EQ(bytes.prompt, c.prompt);
        EXPECT_EQ(bytes.text, c.offered);
    }
    EXPECT_TRUE(Writes().empty());
}

// The way an edit is started. The two menu ways ask for an address before the bytes. The two cell
// ways take it from the clicked column and ask once.
enum class Via { HexMenu, TextMenu, HexCell, TextCell };

// One edit: where it starts, what is typed, and the bytes that must be found at address
// afterwards. An empty written means that no write call is expected at all.
struct WriteCase {
    const char* name;
    Via via;
    std::uint32_t address;  // in the first rows of kPage for the cells
    std::string typed;
    std::optional<std::string> offered;  // when typed is the offered text
    ByteVector written;
};

// The length written is that of the input, not of what was offered: twenty bytes typed over an
// offer of eight all land, and two typed bytes leave the rest alone.
TEST_F(EditWindowTest, WhatIsTypedIsWhatIsWritten) {
    // Confirming hex unchanged writes the same bytes back. Confirming text does not: 00, 1F, 7F
    // and FF are offered as A5 and are written as A5, so 41 42 00 43 becomes 41 42 A5 43. The
    // expected bytes spell that out.
    const WriteCase cases[] = {
        {"hex prompt confirmed unchanged", Via::HexMenu, kPage, "41 42 00 43 1F 7F FF 20",
         "41 42 00 43 1F 7F FF 20", PageBytes(0, 8)},
        {"hex cell confirmed unchanged", Via::HexCell, kPage + 0x1A, "1A 1B 1C 1D 1E 1F 20 21",
         "1A 1B 1C 1D 1E 1F 20 21", PageBytes(0x1A, 8)},
        {"text prompt confirmed unchanged",
         Via::TextMenu,
         kPage,
         kFirstRowText.substr(0, 8),
         kFirstRowText.substr(0, 8),
         {0x41, 0x42, 0xA5, 0x43, 0xA5, 0xA5, 0xA5, 0x20}},
        {"text cell confirmed unchanged",
         Via::TextCell,
         kPage,
         kFirstRowText,
         kFirstRowText,
         {0x41, 0x42, 0xA5, 0x43, 0xA5, 0xA5, 0xA5, 0x20, 0x7E, 0x80, 0xA5, 0x44, 0xA5, 0x45, 0x46,
          0x47}},
        {"twenty hex bytes where eight were offered",
         Via::HexMenu,
         kPage + 0x100,
         "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13",
         std::nullopt,
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
          0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13}},
        {"longer text", Via::TextMenu, kPage + 0x200, "twelve chars", std::nullopt,
         BytesOf("twelve chars")},
        {"shorter hex from a cell", Via::HexCell, kPage + 0x25, "C0DE", std::nullopt, {0xC0, 0xDE}},
        {"emptied hex prompt", Via::HexMenu, kPage + 0x300, "", std::nullopt, {}},
        {"emptied text cell", Via::TextCell, kPage + 0x2F, "", std::nullopt, {}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The page is reset first and changed second. The other way round, the reset would undo
        // the change and draw the view again, and Redrawn() could tell nothing.
        ResetPage();
        ChangeBehindTheView();
        const std::uint32_t offset = c.address - kPage;
        const std::size_t before = Prompts().size();
        switch (c.via) {
            case Via::HexMenu:
            case Via::TextMenu:
                // Answers are queued before the command runs, since the prompts come up inside
                // Trigger. They are used in order: the address first, then the bytes.
                dialogs_.AnswerQuery(ValueToHex(c.address, 8));
                dialogs_.AnswerQuery(c.typed);
                Trigger(c.via == Via::HexMenu ? "miEditHex" : "miEditString");
                break;
            case Via::HexCell:
            case Via::TextCell: {
                // Turns the address into a place in the dump, which starts at kPage. Offset 0x1A
                // is row 1, byte 10; offset 0x2F is row 2, byte 15.
                const int row = static_cast<int>(offset / 16);
                const int byte = static_cast<int>(offset % 16);
                dialogs_.AnswerQuery(c.typed);
                // A row has eight address digits and two blanks, then sixteen hex cells three
                // columns wide from column 10, then the text from column 59. Byte 10 is at hex
                // column 40, and byte 15 at text column 74.
                ClickAt(row, c.via == Via::HexCell ? 10 + 3 * byte : 59 + byte);
                break;
            }
        }
        // Stops the case if nothing was asked, as back() on an empty list is undefined.
        ASSERT_GT(Prompts().size(), before);
        if (c.offered) {
            EXPECT_EQ(Prompts().back().text, *c.offered);
        }
        const auto size = static_cast<std::uint32_t>(c.written.size());
        // Peeks one byte more than was written and expects the original value there. With nothing
        // written this comes down to the byte at the address itself, which must be unchanged.
        EXPECT_EQ(Peek(c.address, size + 1), Concat(c.written, PageBytes(offset + size, 1)))
            << "the written bytes and nothing after them";
        // However long the input, it goes out in one call. Empty input makes no call, rather than
        // one of zero bytes.
        EXPECT_EQ(Writes().size(), c.written.empty() ? 0u : 1u);
        EXPECT_TRUE(Redrawn());
    }
}

// prompts counts the questions shown up to and including the cancelled one, so it is 2 when the
// address was answered first.
struct CancelCase {
    const char* name;
    Via via;
    bool atFirstPrompt;  // menu edits only
    std::size_t prompts;
};

// The view is redrawn after a cancel as well, so a byte that changed in the meantime shows up even
// though the command wrote nothing.
TEST_F(EditWindowTest, CancelWritesNothingAndStillRedraws) {
    const CancelCase cases[] = {
        {"Edit Hex, address", Via::HexMenu, true, 1},
        {"Edit Hex, bytes", Via::HexMenu, false, 2},
        {"Edit String, address", Via::TextMenu, true, 1},
        {"Edit String, bytes", Via::TextMenu, false, 2},
        {"hex cell", Via::HexCell, false, 1},
        {"text cell", Via::TextCell, false, 1},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPage();
        ChangeBehindTheView();
        const std::size_t before = Prompts().size();
        switch (c.via) {
            case Via::HexMenu:
            case Via::TextMenu:
                // Answering the address here moves the cancel on to the second prompt. Without the
                // answer it falls on the first.
                if (!c.atFirstPrompt) {
                    dialogs_.AnswerQuery("400000");
                }
                dialogs_.CancelQuery();
                Trigger(c.via == Via::HexMenu ? "miEditHex" : "miEditString");
                break;
            case Via::HexCell:
                dialogs_.CancelQuery();
                // Column 22 is the first digit of byte 4, since (22 - 10) / 3 = 4. Column 63 in
                // the text case below is the same byte, 63 - 59 = 4.
                ClickAt(1, 22);
                break;
            case Via::TextCell:
                dialogs_.CancelQuery();
                ClickAt(1, 63);
                break;
        }
        EXPECT_EQ(Prompts().size(), before + c.prompts);
        EXPECT_TRUE(Writes().empty());
        EXPECT_TRUE(Redrawn());
        // The handle opened for the edit has to be closed on the way out through a cancel too.
        EXPECT_EQ(simulated_.OpenHandleCount(), 0u);
    }
}

// The number settings as the menu sets them: a type item and the checks.
struct NumberSetting {
    // With the defaults, {} in a case means a signed little-endian number of four bytes.
    const char* type = "miBytes4";
    bool isUnsigned = false;
    bool bigEndian = false;
};

// One number edit: the settings, the place, the text that must be offered for the bytes there, the
// text typed over it and the bytes expected from that.
struct NumberEditCase {
    const char* name;
    NumberSetting setting;
    std::uint32_t offset;  // from kPage
    std::string offered;
    std::string typed;
    ByteVector written;  // empty: "Invalid Number" and nothing written
};

// Covers both directions: the offered text shows how the bytes are read in the chosen type and
// order, and the written bytes show how the typed text is turned back.
TEST_F(EditWindowTest, EditNumberOffersTheValueInTheTypeAndWritesTheTypedNumber) {
    // The first row starts 41 42 00 43, which is 43004241 little-endian, or 1124090433. Its first
    // two bytes read big-endian are 4142, or 16706. At 0x80 the bytes 80 81 82 83 give 83828180,
    // which is -2088599168 as a signed number. Typed text may be hex after 0x, carry an exponent
    // or have blanks around it.
    const NumberEditCase cases[] = {
        {"4 bytes", {}, 0, "1124090433", "1000", {0xE8, 0x03, 0x00, 0x00}},
        {"1 byte signed", {"miByte1"}, 6, "-1", "-128", {0x80}},
        {"1 byte unsigned", {"miByte1", true}, 6, "255", "-1", {0xFF}},
        {"2 bytes big-endian", {"miBytes2", false, true}, 0, "16706", "0x1234", {0x12, 0x34}},
        {"8 bytes",
         {"miBytes8"},
         0x10,
         "1663540288323457296",
         "-2",
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"float", {"miFloat"}, 0x40, "194.25488", "97.5", {0x00, 0x00, 0xC3, 0x42}},
        {"double big-endian",
         {"miDouble", false, true},
         0x40,
         "34.51767781622453",
         " -2e3 ",
         {0xC0, 0x9F, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Not all four bytes readable: nothing offered; a number still lands.
        {"across the no-access page", {}, 0xFFE, "", "7", {}},
        {"not a number", {}, 0x80, "-2088599168", "abc", {}},
        {"a fraction for an integer", {}, 0x80, "-2088599168", "1.5", {}},
        {"too large for the type", {"miByte1"}, 0x80, "-128", "256", {}},
        {"an expression is not a plain number", {}, 0x80, "-2088599168", "> 5", {}},
    };
    for (const NumberEditCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPage();
        Trigger(c.setting.type);
        // The two checks toggle and keep their state from the case before, so they are triggered
        // only when they differ from what the case wants. The type item can be triggered every
        // time.
        if (form_.findChild<QAction*>("miUnsigned")->isChecked() != c.setting.isUnsigned) {
            Trigger("miUnsigned");
        }
        if (form_.findChild<QAction*>("miBigEndian")->isChecked() != c.setting.bigEndian) {
            Trigger("miBigEndian");
        }
        // Comes after the settings, so that a redraw caused by one of them cannot pass for the
        // redraw by the edit.
        ChangeBehindTheView();
        const std::size_t notices = dialogs_.CallsOf<NoticeCall>().size();
        const std::uint32_t address = kPage + c.offset;
        dialogs_.AnswerQuery(ValueToHex(address, 8));
        dialogs_.AnswerQuery(c.typed);
        // An empty written stands for two outcomes. At offset 0xFFE the number is accepted and
        // lands in part; at any other offset it must be refused.
        const bool invalid = c.written.empty() && c.offset != 0xFFE;
        // The answer is queued only when the notice is expected. One left over would fail the
        // AllAnswersUsed check at the end of the case.
        if (invalid) {
            dialogs_.AnswerNotice(NoticeAnswer::Ok);
        }
        Trigger("miEditNumber");
        const auto prompts = Prompts();
        ASSERT_GE(prompts.size(), 2u);
        // This edit asks twice, so the last prompt is the one for the number and the one before it
        // is for the address.
        EXPECT_EQ(prompts[prompts.size() - 2].caption, "Edit Number");
        EXPECT_EQ(prompts[prompts.size() - 2].prompt, "Input Address");
        EXPECT_EQ(prompts.back().caption, "Edit Number");
        EXPECT_EQ(prompts.back().prompt, ValueToHex(address, 8));
        EXPECT_EQ(prompts.back().text, c.offered);
        const auto noticesNow = dialogs_.CallsOf<NoticeCall>();
        if (invalid) {
            ASSERT_EQ(noticesNow.size(), notices + 1);
            EXPECT_EQ(noticesNow.back().message, "Invalid Number");
            EXPECT_TRUE(Writes().empty());
        } else if (c.written.empty()) {
            EXPECT_EQ(noticesNow.size(), notices);
            // 7 is 07 00 00 00 in four bytes, of which two fit before 401000. They replace FE FF.
            EXPECT_EQ(Peek(address, 2), (ByteVector{0x07, 0x00}))
                << "the bytes up to the no-access page";
        } else {
            EXPECT_EQ(noticesNow.size(), notices);
            const auto width = static_cast<std::uint32_t>(c.written.size());
            // The extra byte shows that the width of the type limits the write: a one-byte edit
            // must leave its neighbour alone.
            EXPECT_EQ(Peek(address, width + 1), Concat(c.written, PageBytes(c.offset + width, 1)));
            EXPECT_EQ(Writes().size(), 1u);
        }
        // Expected after a refused number too, as this check is shared by the three outcomes.
        EXPECT_TRUE(Redrawn());
        EXPECT_TRUE(dialogs_.AllAnswersUsed());
    }
}

// The first pass cancels the address, the second answers it and cancels the number.
TEST_F(EditWindowTest, EditNumberCancelledWritesNothingAndStillRedraws) {
    for (const bool atAddress : {true, false}) {
        SCOPED_TRACE(atAddress ? "address" : "number");
        ResetPage();
        ChangeBehindTheView();
        if (!atAddress) {
            dialogs_.AnswerQuery("400100");
        }
        dialogs_.CancelQuery();
        Trigger("miEditNumber");
        EXPECT_TRUE(Writes().empty());
        EXPECT_TRUE(Redrawn());
        // A cancelled prompt must not be taken for text that is no number, which would bring up
        // "Invalid Number".
        EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
    }
}

struct NoOpenCase {
    const char* name;
    bool noTarget;  // TargetPid 0; otherwise the write right is refused
    // The command to run. The lambdas capture the fixture's this, and they are called inside the
    // test, while the fixture is alive.
    std::function<void()> run;
};

// No answers are queued, as no dialog may come up. The target has to be opened before the first
// question, or the user would be asked for input that cannot be used.
TEST_F(EditWindowTest, CommandsThatCannotOpenTheTargetAskNothingAndRedrawNothing) {
    const NoOpenCase cases[] = {
        {"Edit Hex", false, [this] { Trigger("miEditHex"); }},
        {"Edit String", false, [this] { Trigger("miEditString"); }},
        {"Edit Number", false, [this] { Trigger("miEditNumber"); }},
        {"hex cell", false, [this] { ClickAt(0, 10); }},
        {"text cell", false, [this] { ClickAt(0, 59); }},
        {"Load From File", false, [this] { Trigger("miLoadFromFile"); }},
        {"Edit Hex, no target", true, [this] { Trigger("miEditHex"); }},
        {"hex cell, no target", true, [this] { ClickAt(0, 10); }},
        {"Save To File, no target", true, [this] { Trigger("miSaveToFile"); }},
        {"Load From File, no target", true, [this] { Trigger("miLoadFromFile"); }},
    };
    for (const NoOpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPage();
        ChangeBehindTheView();
        // One cause at a time: a case without a target keeps the write right, and a case with the
        // right refused keeps its target.
        api_.refuseWrite = !c.noTarget;
        form_.State().TargetPid = c.noTarget ? 0 : kPid;
        c.run();
        // Both settings go back before the next case, whose ResetPage has to show the process
        // again.
        api_.refuseWrite = false;
        form_.State().TargetPid = kPid;
        EXPECT_TRUE(dialogs_.Calls().empty());
        EXPECT_TRUE(Writes().empty());
        // The view must still show the old 30 at 00400030, not the EE that was put behind it.
        EXPECT_FALSE(Redrawn());
    }
}

// A click at row and column of a dump that starts at view, with the caption, the label and the
// offered text of the one prompt it must bring up.
struct ClickPromptCase {
    std::uint32_t view;
    int row;
    int column;
    const char* caption;
    const char* prompt;
    std::string offered;
};

// Checks the way from a column to an address, over both the hex and the text part of a row, and
// how many bytes each offers: eight as hex, sixteen as text.
TEST_F(EditWindowTest, AClickOnAByteAsksAboutThatByte) {
    // The address is view + 16 * row + byte. Column 11 is the second digit of byte 0. Column 57,
    // the blank after the last hex cell, still counts as byte 15, since (57 - 10) / 3 is 15. From
    // FFFFFFE0 row 2 starts at 00000000, so column 13 means 00000001.
    const ClickPromptCase cases[] = {
        {kPage, 0, 10, "Edit Hex", "00400000", "41 42 00 43 1F 7F FF 20"},
        {kPage, 2, 11, "Edit Hex", "00400020", "20 21 22 23 24 25 26 27"},
        {kPage, 0, 56, "Edit Hex", "0040000F", "47 10 11 12 13 14 15 16"},
        {kPage, 0, 57, "Edit Hex", "0040000F", "47 10 11 12 13 14 15 16"},
        {kPage, 0, 59, "Edit String", "00400000", kFirstRowText},
        // Sixteen bytes from the clicked one, running into the next row.
        {kPage, 0, 74, "Edit String", "0040000F", "G" + std::string(15, '\xA5')},
        {kPage, 3, 60, "Edit String", "00400031", "123456789:;<=>?@"},
        // Left of the caret, bytes that Windows-1252 leaves undefined: each
        // is still one column.
        {kPage, 8, 74, "Edit String", "0040008F",
         "\x8F\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E"},
        // A row of asterisks still asks, with what the read gives now.
        {kPage + 0xFE0, 2, 10, "Edit Hex", "00401000", ""},
        {kPage + 0xFE0, 1, 71, "Edit String", "00400FFC", "\xFC\xFD\xFE\xA5"},
        // The rows wrap past FFFFFFFF.
        {0xFFFFFFE0, 2, 13, "Edit Hex", "00000001", ""},
    };
    for (const ClickPromptCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + ":" + std::to_string(c.column) + " from " +
                     ValueToHex(c.view, 8));
        ShowFrom(c.view);
        // The cancel ends the edit at its only prompt, so no case changes the page that a later
        // one reads.
        dialogs_.CancelQuery();
        ClickAt(c.row, c.column);
        ASSERT_FALSE(Prompts().empty());
        const QueryCall prompt = Prompts().back();
        EXPECT_EQ(prompt.caption, c.caption);
        EXPECT_EQ(prompt.prompt, c.prompt);
        EXPECT_EQ(prompt.text, c.offered);
    }
    // One prompt per case: a click on a byte does not ask for the address, which it already knows.
    EXPECT_EQ(Prompts().size(), std::size(cases));
}

// selectTo is the column where the selection ends, or -1 for a plain click.
struct NoByteCase {
    const char* name;
    int row;
    int column;
    int selectTo;
};

// Two kinds of click that must be ignored: a caret in a column that belongs to no byte, and one
// that leaves text selected, so that the dump can be selected for copying without an edit
// starting.
TEST_F(EditWindowTest, AClickBesideTheBytesOrOverASelectionDoesNothing) {
    // The hex part ends with column 57 and the text starts at 59, so column 58 belongs to neither.
    // After the text, columns 75 and 76 lie behind the last byte. The selections all start on
    // columns where a plain click would ask.
    const NoByteCase cases[] = {
        {"address", 0, 0, -1},
        {"address, last digit", 1, 7, -1},
        {"blanks after the address", 1, 9, -1},
        {"second blank after the hex", 0, 58, -1},
        {"blank after the text", 2, 75, -1},
        {"end of the row", 2, 76, -1},
        {"selection over hex cells", 1, 10, 20},
        {"selection over text cells, dragged leftwards", 1, 70, 60},
        {"one selected character", 0, 59, 60},
    };
    for (const NoByteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPage();
        ChangeBehindTheView();
        // Compared before and after, as the count may already include the opens made to draw the
        // view. The click must be dropped before the target is opened, not merely before a prompt.
        const std::size_t opens = simulated_.TotalOpens();
        ClickAt(c.row, c.column, c.selectTo);
        EXPECT_TRUE(dialogs_.Calls().empty());
        EXPECT_FALSE(Redrawn());
        EXPECT_EQ(simulated_.TotalOpens(), opens);
    }
}

// Sends real mouse events to the viewport, where the tests above go through ClickView. This checks
// that a point on the screen leads to the right cell and that a drag counts as a selection.
class EditWindowMouseTest : public EditWindowTest {
  protected:
    // Pixel positions mean something only once the window is on the screen and laid out, so the
    // tests wait for that here.
    void SetUp() override {
        QApplication::setActiveWindow(&form_);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
    }

    // The middle of a character cell of the dump, in viewport coordinates.
    QPoint CellCentre(int row, int column) {
        // Each row of the dump is a text block of its own, so the row number is the block number
        // and the column counts from the start of the block.
        const QTextBlock block = View()->document()->findBlockByNumber(row);
        QTextCursor at(block);
        at.setPosition(block.position() + column);
        // A cursor rectangle marks the gap between two characters. The one before the character
        // and the one after it bound the cell, and the midpoint lies inside it whatever the font's
        // width.
        const QRect left = View()->cursorRect(at);
        at.setPosition(block.position() + column + 1);
        const QRect right = View()->cursorRect(at);
        return {(left.left() + right.left()) / 2, left.center().y()};
    }
};

TEST_F(EditWindowMouseTest, AMouseClickOnTheDumpEditsTheCellUnderIt) {
    auto* viewport = View()->viewport();
    // Column 14 is byte 1's second digit: the caret lands before or after
    // it, in byte 1 either way.
    dialogs_.AnswerQuery("AB CD");
    QTest::mouseClick(viewport, Qt::LeftButton, {}, CellCentre(1, 14));
    QApplication::processEvents();
    ASSERT_EQ(Prompts().size(), 1u);
    EXPECT_EQ(Prompts()[0].caption, "Edit Hex");
    EXPECT_EQ(Prompts()[0].prompt, "00400011");
    // Two bytes typed, two written: the 13 after them is the page's own.
    EXPECT_EQ(Peek(kPage + 0x11, 3), (ByteVector{0xAB, 0xCD, 0x13}));

    // A drag leaves a selection: nothing is asked.
    QTest::mousePress(viewport, Qt::LeftButton, {}, CellCentre(2, 14));
    QTest::mouseMove(viewport, CellCentre(2, 30));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, CellCentre(2, 30));
    QApplication::processEvents();
    // First makes sure that the drag did select something, as otherwise the unchanged prompt count
    // would prove nothing about selections.
    EXPECT_TRUE(View()->textCursor().hasSelection());
    EXPECT_EQ(Prompts().size(), 1u);
}

// --- saving and loading on the simulated target ---

const char* const kFilter = "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*";

// The first save is cancelled in the file dialog, and that request is enough to check what was
// offered. The second picks a name and checks the contents.
TEST_F(EditWindowTest, SaveOffersTheRangeTextAndWritesTheRange) {
    SetRange("400010", "40010F");
    dialogs_.AnswerFile(std::nullopt);
    Trigger("miSaveToFile");
    const auto requests = dialogs_.CallsOf<FileCall>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].save);
    EXPECT_EQ(requests[0].request.title, "Save To File");
    EXPECT_EQ(requests[0].request.filter, kFilter);
    // First and last address, then the size in hex. Both ends belong to the range: 40010F - 400010
    // + 1 = 100.
    EXPECT_EQ(requests[0].request.fileName, "00400010-0040010F(00000100)");

    const fs::path file = dir_ / "new.bin";
    dialogs_.AnswerFile(file);
    Trigger("miSaveToFile");
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty()) << "no question for a new name";
    EXPECT_EQ(ReadFile(file), PageBytes(0x10, 0x100));
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

struct OverwriteCase {
    NoticeAnswer answer;
    bool replaced;
};

// Anything but Yes keeps the old file, including a question closed without an answer.
TEST_F(EditWindowTest, SaveReplacesAFileOnlyWhenToldYes) {
    SetRange("400000", "40001F");
    const ByteVector old = BytesOf("an older dump");
    const OverwriteCase cases[] = {
        {NoticeAnswer::No, false},
        {NoticeAnswer::None, false},  // closed by its close box
        {NoticeAnswer::Yes, true},
    };
    for (const OverwriteCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        const fs::path file = dir_ / "dump.bin";
        // Written anew for each case, so that every answer meets an existing file with the same
        // thirteen old bytes. The range is 32 bytes, so old and new differ in length as well.
        WriteFile(file, old);
        dialogs_.AnswerFile(file);
        dialogs_.AnswerNotice(c.answer);
        Trigger("miSaveToFile");
        ASSERT_FALSE(dialogs_.CallsOf<NoticeCall>().empty());
        const NoticeCall question = dialogs_.CallsOf<NoticeCall>().back();
        EXPECT_EQ(question.message, "Overwrite?");
        EXPECT_EQ(question.buttons, NoticeButtons::YesNo);
        EXPECT_EQ(ReadFile(file), c.replaced ? PageBytes(0, 0x20) : old);
    }
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

TEST_F(EditWindowTest, LoadOffersThePreviousNameAndDoesNotRedraw) {
    SetRange("400000", "40001F");
    const fs::path file = dir_ / "in.bin";
    ByteVector contents;
    // C0 to DF, none of which equals the byte it replaces in the page, so each loaded byte can be
    // told from the original.
    for (std::uint8_t i = 0; i < 0x20; ++i) {
        contents.push_back(static_cast<std::uint8_t>(0xC0 + i));
    }
    WriteFile(file, contents);
    // Taken before the load. The same rows must still be shown afterwards, although the memory
    // behind them has changed.
    const QStringList shown = Rows();

    dialogs_.AnswerFile(file);
    Trigger("miLoadFromFile");
    // Two cancelled loads follow. The first shows that the name loaded before is offered, the
    // second that a cancel did not clear it.
    dialogs_.AnswerFile(std::nullopt);
    Trigger("miLoadFromFile");
    dialogs_.AnswerFile(std::nullopt);
    Trigger("miLoadFromFile");

    const auto requests = dialogs_.CallsOf<FileCall>();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].save);
    EXPECT_EQ(requests[0].request.title, "Load From File");
    EXPECT_EQ(requests[0].request.filter, kFilter);
    EXPECT_EQ(requests[0].request.fileName, fs::path()) << "nothing offered at the first load";
    EXPECT_EQ(requests[1].request.fileName, file);
    EXPECT_EQ(requests[2].request.fileName, file) << "a cancelled load chose no name";
    // Peeks one byte past the 32-byte range to show that the load stops at its end.
    EXPECT_EQ(Peek(kPage, 0x21), Concat(contents, PageBytes(0x20, 1)));
    EXPECT_EQ(Rows(), shown) << "the load does not redraw";
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

struct MismatchCase {
    const char* name;
    std::optional<std::uint32_t> size;  // none: no such file
    bool directory;
};

// The size has to match exactly. A missing file and a directory get the same notice as a wrong
// size, and in each case the page stays as it was.
TEST_F(EditWindowTest, LoadOfAFileNotOfTheRangeSizeSaysSoAndWritesNothing) {
    SetRange("400000", "40001F");
    const MismatchCase cases[] = {
        {"one byte short", 0x1F, false},
        {"one byte long", 0x21, false},
        {"empty", 0, false},
        {"no such file", std::nullopt, false},
        {"a directory", std::nullopt, true},
    };
    for (const MismatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / c.name;
        // Tests whether a size is given, not whether it is zero: the "empty" case holds 0 and does
        // create a file.
        if (c.size) {
            WriteFile(file, ByteVector(*c.size, 0x77));
        } else if (c.directory) {
            fs::create_directory(file);
        }
        // Needed in each case because this loop does not call ResetPage, which would otherwise
        // empty the log.
        simulated_.ClearCallLog();
        dialogs_.AnswerFile(file);
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        Trigger("miLoadFromFile");
        ASSERT_FALSE(dialogs_.CallsOf<NoticeCall>().empty());
        const NoticeCall notice = dialogs_.CallsOf<NoticeCall>().back();
        EXPECT_EQ(notice.message, "Size Mismatch");
        EXPECT_EQ(notice.buttons, NoticeButtons::Ok);
        EXPECT_TRUE(Writes().empty());
        // Compares the whole page, not just the range, so a stray write elsewhere on it would be
        // noticed too.
        EXPECT_EQ(Peek(kPage, 0x1000), PageBytes(0, 0x1000));
    }
    EXPECT_EQ(dialogs_.CallsOf<NoticeCall>().size(), std::size(cases));
    EXPECT_EQ(simulated_.OpenHandleCount(), 0u);
}

// --- the demo target ---

std::uint32_t RangeSize(std::uint32_t first, std::uint32_t last) {
    // Unsigned arithmetic lets a range run through FFFFFFFF: from FFFFF000 to 00000FFF it gives
    // 2000. The full 32-bit space would come out as 0.
    return last - first + 1u;
}

// The two readable pages below the no-access page, and everything from the top mapping to
// FFFFFFFF. That part needs no upper bound, because a 32-bit address ends there.
bool DemoReadable(std::uint32_t address) {
    return (address >= demo::kReadOnlyPage && address < demo::kNoAccessPage) ||
           address >= demo::kTopMapping;
}

// The counter's bytes may change between a save and the comparison, so the tests pass over them
// here instead of failing now and then.
bool InCounter(std::uint32_t address) {
    const std::uint32_t counter = demo::kReadWritePage + demo::kCounterOffset;
    return address >= counter && address < counter + demo::kCounterSize;
}

class DemoEditWindowTest : public ::testing::Test {
  protected:
    // Done here and not in a constructor because the ASSERT macros return from the function they
    // stand in, which a constructor does not allow.
    void SetUp() override {
        ASSERT_NE(demo_.pid(), 0) << demo_.error();
        memFd_ =
            ::open(("/proc/" + std::to_string(demo_.pid()) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(memFd_, 0) << "cannot open the demo target's memory";
        form_.resize(700, 400);
        form_.show();
        form_.State().TargetPid = static_cast<std::uint32_t>(demo_.pid());
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early or skipped the test, and memFd_ is then
        // still -1.
        if (memFd_ >= 0) {
            ::close(memFd_);
        }
    }

    void Trigger(const char* item) { testing::Trigger(form_, item); }

    void SetRange(const char* first, const char* last) {
        testing::SetRange(form_, dialogs_, first, last);
    }

    // The target's bytes read past the program, through /proc/PID/mem,
    // which also reads pages the target itself may not.
    ByteVector ReadTarget(Address address, std::uint32_t count) {
        // Starts as zeros. A short read is reported as a failure but does not end the test, and
        // the part that was not read stays zero.
        ByteVector bytes(count);
        // The offset in the file is the address in the target. pread takes it with each call, so
        // no file position is carried from one read to the next.
        const ssize_t n = ::pread(memFd_, bytes.data(), count, static_cast<off_t>(address));
        EXPECT_EQ(n, static_cast<ssize_t>(count)) << "at " << ValueToHex(address, 8);
        return bytes;
    }

    // What a save of the range should give: the target's bytes where it can
    // be read, zeros elsewhere. The counter's bytes are left out of the
    // comparison as they change on their own.
    void ExpectSaved(const ByteVector& file, std::uint32_t first, std::uint32_t last) {
        // A wrong size ends the comparison here, since each position in the file is taken for an
        // address counted from first.
        ASSERT_EQ(file.size(), RangeSize(first, last));
        // Keeps each page after its first read, so that the target is read once per page and not
        // once per byte.
        std::map<std::uint32_t, ByteVector> pages;
        std::size_t wrong = 0;
        for (std::uint32_t offset = 0; offset < file.size(); ++offset) {
            // Wraps on purpose: for the range that starts at FFFFF000, offset 1000 is address 0,
            // which DemoReadable rejects, so zero is expected.
            const std::uint32_t address = first + offset;
            std::uint8_t expected = 0;
            if (DemoReadable(address)) {
                // Clears the offset within the page: 10001234 belongs to the page at 10001000.
                const std::uint32_t page = address & ~(kPageSize - 1);
                auto found = pages.find(page);
                if (found == pages.end()) {
                    found = pages.emplace(page, ReadTarget(page, kPageSize)).first;
                }
                expected = found->second[address - page];
            }
            // The increment comes last in the condition, so it runs for real mismatches alone. All
            // of them are counted but only the first four are printed, which keeps a wholly wrong
            // file from flooding the output.
            if (!InCounter(address) && file[offset] != expected && wrong++ < 4) {
                ADD_FAILURE() << "byte at " << ValueToHex(address, 8) << ": "
                              << ValueToHex(file[offset], 2) << ", not " << ValueToHex(expected, 2);
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    // Changes the target behind the window's back with a handle of its own, which is closed on
    // return. The space is always 64 bits wide, so it serves the low and the high pages alike.
    void WriteThroughTheApi(Address address, const ByteVector& bytes) {
        const ScopedHandle handle(
            api_, api_.OpenProcess(kAccessAll, static_cast<std::uint32_t>(demo_.pid()),
                                   ViewSpace(api_, ViewWidth::Bits64)));
        ASSERT_TRUE(handle);
        ASSERT_EQ(api_.WriteProcessMemory(handle.get(), address, bytes), bytes.size());
    }

    // Declared in the order they depend on each other. demo_ starts before form_ and, as members
    // are destroyed in reverse, outlives it.
    const TextTable& texts_ = Texts();
    CodePage codePage_{texts_.codePage};
    LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    test::DemoProcess demo_;
    TMainForm form_{SimulatedSystemServices(api_, dialogs_, title_, codePage_)};
    TempDir dir_;
    // -1 means not opened, which TearDown relies on.
    int memFd_ = -1;
};

struct SaveRangeCase {
    const char* first;
    const char* last;
};

// The file always has the size of the range. Bytes that cannot be read are kept as zeros in their
// place, so that a position in the file still corresponds to an address.
TEST_F(DemoEditWindowTest, SavingOverUnreadablePagesKeepsTheSizeAndWritesZerosThere) {
    const SaveRangeCase cases[] = {
        {"10001000", "10002FFF"},  // rw-, then no access
        {"10000F00", "100030FF"},  // r-- tail to the unmapped page
        {"10001234", "100023FF"},  // not page-aligned at either end
        {"10000000", "10004FFF"},  // five pages
        {"FFFFF000", "00000FFF"},  // through FFFFFFFF to nothing at 0
    };
    for (const SaveRangeCase& c : cases) {
        SCOPED_TRACE(std::string(c.first) + "-" + c.last);
        SetRange(c.first, c.last);
        // The first addresses differ, so each case saves under a new name and no overwrite
        // question comes up that would need an answer.
        const fs::path file = dir_ / (std::string(c.first) + ".bin");
        dialogs_.AnswerFile(file);
        Trigger("miSaveToFile");
        ExpectSaved(ReadFile(file), HexToValue(c.first, 0), HexToValue(c.last, 0));
    }
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

// Saves three pages, changes the writable one, has two files of the wrong size refused, and then
// loads the saved file and compares the target with it.
TEST_F(DemoEditWindowTest, ALoadPutsTheSavedBytesBack) {
    // These must agree with the text given to SetRange below: 10000000 to 10002FFF, which is three
    // pages or 3000 bytes.
    constexpr std::uint32_t first = demo::kReadOnlyPage;
    constexpr std::uint32_t last = demo::kNoAccessPage + kPageSize - 1;
    const std::uint32_t size = RangeSize(first, last);
    SetRange("10000000", "10002FFF");
    const fs::path saved = dir_ / "saved.bin";
    dialogs_.AnswerFile(saved);
    Trigger("miSaveToFile");
    const ByteVector file = ReadFile(saved);
    ExpectSaved(file, first, last);
    // Read before the load, for comparison after it. This goes through /proc, so it works although
    // the target itself has no access to the page.
    const ByteVector noAccess = ReadTarget(demo::kNoAccessPage, kPageSize);

    // Change the rw page on both sides of the counter.
    const std::uint32_t changedAt = demo::kReadWritePage + 0x10;
    // Runs from offset 0x10 up to the byte before the counter, which is why its length is the
    // counter's offset less 0x10.
    const ByteVector changed(demo::kCounterOffset - 0x10, 0x5A);
    WriteThroughTheApi(changedAt, changed);
    WriteThroughTheApi(demo::kReadWritePage + 0xC00, ByteVector(0x100, 0x6B));
    // Makes sure the change arrived. If it had not, the page would still match the file and the
    // load could pass without restoring anything.
    ASSERT_EQ(ReadTarget(changedAt, static_cast<std::uint32_t>(changed.size())), changed);

    // A file one byte off either way is refused and the target stays changed.
    for (const std::uint32_t wrongSize : {size - 1, size + 1}) {
        SCOPED_TRACE(wrongSize);
        ByteVector wrong = file;
        // Drops the last byte for the shorter file and adds a zero for the longer one. Everything
        // else is the saved data, so the size is the one reason for a refusal.
        wrong.resize(wrongSize, 0x00);
        const fs::path path = dir_ / ("wrong" + std::to_string(wrongSize) + ".bin");
        WriteFile(path, wrong);
        dialogs_.AnswerFile(path);
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        Trigger("miLoadFromFile");
        EXPECT_EQ(dialogs_.CallsOf<NoticeCall>().back().message, "Size Mismatch");
        EXPECT_EQ(ReadTarget(changedAt, static_cast<std::uint32_t>(changed.size())), changed);
    }

    dialogs_.AnswerFile(saved);
    Trigger("miLoadFromFile");
    // The two come from the files of the wrong size above.
    EXPECT_EQ(dialogs_.CallsOf<NoticeCall>().size(), 2u) << "no notice for the right size";
    const ByteVector now = ReadTarget(first, 2 * kPageSize);
    std::size_t wrong = 0;
    for (std::uint32_t offset = 0; offset < now.size(); ++offset) {
        // Covers the r-- and rw- pages. The counter is left out, as it may have moved on since the
        // save.
        wrong += !InCounter(first + offset) && now[offset] != file[offset] ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "r-- and rw- pages as saved";
    EXPECT_EQ(ReadTarget(demo::kNoAccessPage, kPageSize), noAccess)
        << "the zeros saved for the no-access page do not land there";
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

// The same edits as on the simulated system, now checked in the memory of a real process: hex from
// the menu, text from a click, and a write that the page does not allow.
TEST_F(DemoEditWindowTest, EditsThroughTheWindowLandInTheTarget) {
    const std::uint32_t rw = demo::kReadWritePage;
    form_.State().ViewAddress = rw;
    form_.RefreshView();

    dialogs_.AnswerQuery("10001010");
    dialogs_.AnswerQuery("DE AD BE EF 01");
    form_.findChild<QAction*>("miEditHex")->trigger();
    // Reads six bytes for five typed; the sixth must still be the demo page's own value for offset
    // 0x15.
    EXPECT_EQ(ReadTarget(rw + 0x10, 6),
              (ByteVector{0xDE, 0xAD, 0xBE, 0xEF, 0x01, demo::ReadWriteByte(0x15)}));
    EXPECT_TRUE(form_.findChild<QPlainTextEdit*>("mmView")
                    ->toPlainText()
                    .section('\n', 1, 1)
                    .startsWith("10001010  DE AD BE EF 01"))
        << "redrawn";

    // A click on the fourth text cell of row 2.
    dialogs_.AnswerQuery("kova");
    // Row 2 starts at 10001020 and text column 62 is byte 3, hence the 10001023 in the prompt.
    ClickView(form_.findChild<QPlainTextEdit*>("mmView"), 2, 59 + 3);
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().prompt, "10001023");
    EXPECT_EQ(ReadTarget(rw + 0x23, 5), Concat(BytesOf("kova"), {demo::ReadWriteByte(0x27)}));

    // The read-only page refuses the write, and nothing says so.
    dialogs_.AnswerQuery("10000000");
    dialogs_.AnswerQuery("XXXX");
    form_.findChild<QAction*>("miEditString")->trigger();
    // The page starts with KOVA, so the typed XXXX would show if it had landed.
    EXPECT_EQ(ReadTarget(demo::kReadOnlyPage, 4), BytesOf("KOVA"));
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

TEST_F(DemoEditWindowTest, EditNumberLandsInTheTargetInEitherView) {
    // The 32-bit view: four bytes, signed, in the rw page.
    dialogs_.AnswerQuery("10001040");
    dialogs_.AnswerQuery("-5");
    Trigger("miEditNumber");
    // -5 is FFFFFFFB in four bytes, stored lowest byte first. The fifth byte must still be the
    // page's own.
    EXPECT_EQ(ReadTarget(demo::kReadWritePage + 0x40, 5),
              (ByteVector{0xFB, 0xFF, 0xFF, 0xFF, demo::ReadWriteByte(0x44)}));
    dialogs_.AnswerQuery("10001040");
    // Asks for the same address again just to see what is offered, and cancels so that nothing is
    // written.
    dialogs_.CancelQuery();
    Trigger("miEditNumber");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().text, "-5") << "offered as it now is";

    // The 64-bit view: a big-endian double above 4 GiB.
    Trigger("mi64BitView");
    Trigger("miDouble");
    Trigger("miBigEndian");
    const Address high = demo::kHighPage + 0x80;
    // Addresses take twelve digits in the 64-bit view, and the prompt shows them the same way.
    dialogs_.AnswerQuery(ValueToHex(high, 12));
    dialogs_.AnswerQuery("97.5");
    Trigger("miEditNumber");
    EXPECT_EQ(dialogs_.CallsOf<QueryCall>().back().prompt, "4B4F56410080");
    // 97.5 as a double is 4058600000000000, and in big-endian order its highest byte comes first
    // in memory.
    EXPECT_EQ(ReadTarget(high, 8), (ByteVector{0x40, 0x58, 0x60, 0, 0, 0, 0, 0}));

    // The read-only page refuses the write, and nothing says so.
    Trigger("miBytes4");
    const ByteVector readOnly = ReadTarget(demo::kHighReadOnlyPage, 4);
    dialogs_.AnswerQuery(ValueToHex(demo::kHighReadOnlyPage, 12));
    // Types a number other than the one already there. Otherwise a write that did land would leave
    // the same bytes and go unnoticed.
    dialogs_.AnswerQuery(readOnly == ByteVector(4, 0) ? "1" : "0");
    Trigger("miEditNumber");
    EXPECT_EQ(ReadTarget(demo::kHighReadOnlyPage, 4), readOnly);
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

// In the 64-bit view the range lies above 4 GiB: the demo target's high
// pages, rw-, r-- and no access.
TEST_F(DemoEditWindowTest, SavesAndLoadsARangeAboveFourGiB) {
    Trigger("mi64BitView");
    // Checked first because the twelve-digit range below makes sense only if the view has
    // switched.
    ASSERT_EQ(form_.State().Space.Width(), ViewWidth::Bits64);
    SetRange("4B4F56410000", "4B4F56412FFF");
    EXPECT_EQ(form_.RangeText(), "4B4F56410000-4B4F56412FFF(000000003000)");
    const fs::path saved = dir_ / "high.bin";
    dialogs_.AnswerFile(saved);
    Trigger("miSaveToFile");
    ASSERT_FALSE(dialogs_.CallsOf<FileCall>().empty());
    EXPECT_EQ(dialogs_.CallsOf<FileCall>().back().request.fileName,
              fs::path("4B4F56410000-4B4F56412FFF(000000003000)"))
        << "the save offers the range text as the name";
    const ByteVector file = ReadFile(saved);
    ASSERT_EQ(file.size(), 0x3000u);
    std::size_t wrong = 0;
    for (std::uint32_t offset = 0; offset < file.size(); ++offset) {
        // The first two pages, up to offset 2000, are readable and follow the demo's pattern. The
        // third gives zeros.
        const std::uint8_t expected = offset < 0x2000 ? demo::HighByte(offset) : 0;
        wrong += file[offset] != expected ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "the two readable pages as they are, zeros for the no-access one";

    const ByteVector scribble(0x800, 0x3C);
    // Offsets 400 to BFF, inside the rw- page, so the load has something to put right.
    WriteThroughTheApi(demo::kHighPage + 0x400, scribble);
    ASSERT_EQ(ReadTarget(demo::kHighPage + 0x400, 0x800), scribble);
    const ByteVector noAccess = ReadTarget(demo::kHighNoAccessPage, kPageSize);
    dialogs_.AnswerFile(saved);
    Trigger("miLoadFromFile");
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
    EXPECT_EQ(ReadTarget(demo::kHighPage, 0x1000), ByteVector(file.begin(), file.begin() + 0x1000))
        << "the rw- page as saved";
    EXPECT_EQ(ReadTarget(demo::kHighNoAccessPage, kPageSize), noAccess)
        << "nothing lands on the no-access page";
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

// A small file system of its own, mounted for the test (root only, as CI
// runs): a save that cannot fit is refused before the file is created or
// emptied, one that fits goes ahead, and a file that the save replaces
// counts its space as free.
class FullDiskWindowTest : public DemoEditWindowTest {
  protected:
    void SetUp() override {
        // Comes before the base SetUp, so a run without root opens nothing. TearDown still
        // follows, and its two guards find nothing to undo.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounts a small tmpfs: run as root (CI does)";
        }
        DemoEditWindowTest::SetUp();
        // Gives the file system 1 MiB in all. The sizes in the tests below are chosen around that
        // limit.
        ASSERT_EQ(::mount("kova-test", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
            << std::strerror(errno);
        // Set only once the mount has succeeded, so TearDown never unmounts what was not mounted.
        mounted_ = true;
    }
    void TearDown() override {
        // The unmount has to come before dir_ is destroyed, as the mount point lies inside that
        // directory. MNT_DETACH takes it out of the tree even if something still has it open.
        if (mounted_) {
            ::umount2(disk_.c_str(), MNT_DETACH);
        }
        DemoEditWindowTest::TearDown();
    }

    // Saves the range to path, with answers ready for the notices the save
    // is expected to show; gives the notices it showed.
    std::vector<std::string> Save(const char* first, const char* last, const fs::path& path,
                                  std::initializer_list<NoticeAnswer> answers) {
        SetRange(first, last);
        // The recorder keeps earlier notices, so the count taken here marks where this save's own
        // begin. It is taken after SetRange, which keeps that step out of the result.
        const std::size_t before = dialogs_.CallsOf<NoticeCall>().size();
        dialogs_.AnswerFile(path);
        for (const NoticeAnswer answer : answers) {
            dialogs_.AnswerNotice(answer);
        }
        Trigger("miSaveToFile");
        std::vector<std::string> shown;
        const auto notices = dialogs_.CallsOf<NoticeCall>();
        for (std::size_t i = before; i < notices.size(); ++i) {
            shown.push_back(notices[i].message);
        }
        return shown;
    }

    // Can be built from dir_ because that is a base class member and so already exists.
    fs::path disk_ = dir_.path() / "disk";
    // The comma makes the directory as a side effect and then yields false. It must stay below
    // disk_, whose path it uses, and it runs before SetUp, which needs the directory as a mount
    // point.
    bool mounted_ = (fs::create_directory(disk_), false);
};

TEST_F(FullDiskWindowTest, ASaveLargerThanTheFreeSpaceIsRefusedWithTheFileUntouched) {
    const std::string notEnough = texts_.notEnoughSpace;
    const fs::path kept = disk_ / "kept.bin";
    const ByteVector old(0x1000, 0x11);
    WriteFile(kept, old);

    // 2 MiB below 4 GiB: more than the whole file system.
    constexpr auto kOk = NoticeAnswer::Ok;
    constexpr auto kYes = NoticeAnswer::Yes;
    // The range is 200000 bytes, 2 MiB against a disk of 1 MiB. Only an Ok is queued although the
    // file exists: the lack of room is reported without asking first whether to replace it.
    EXPECT_EQ(Save("10000000", "101FFFFF", kept, {kOk}), std::vector<std::string>{notEnough});
    EXPECT_EQ(ReadFile(kept), old) << "not emptied";
    EXPECT_EQ(Save("10000000", "101FFFFF", disk_ / "new.bin", {kOk}),
              std::vector<std::string>{notEnough});
    EXPECT_FALSE(fs::exists(disk_ / "new.bin")) << "not created";

    // A range of the 64-bit view far larger than any disk.
    Trigger("mi64BitView");
    // About 128 TiB, a size that no longer fits in 32 bits. The refusal has to come from the size
    // alone, before any of the range is saved.
    EXPECT_EQ(Save("000000010000", "7FFFFFFFEFFF", disk_ / "whole.bin", {kOk}),
              std::vector<std::string>{notEnough});
    EXPECT_FALSE(fs::exists(disk_ / "whole.bin"));

    // One that fits is saved, in either view; the question before replacing
    // a file comes after the room is known.
    EXPECT_EQ(Save("4B4F56410000", "4B4F56410FFF", kept, {kYes}),
              std::vector<std::string>{texts_.overwrite});
    EXPECT_EQ(ReadFile(kept).size(), 0x1000u);
    // The demo's high page starts with K, while the old file was filled with 11, so this shows new
    // contents and not just an unchanged length.
    EXPECT_EQ(ReadFile(kept)[0], static_cast<std::uint8_t>('K'));
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

TEST_F(FullDiskWindowTest, ReplacingAFileCountsItsSpaceAsFree) {
    // Most of the 1 MiB taken by the file the save replaces: a save of the
    // same size fits only because that file goes.
    const fs::path big = disk_ / "big.bin";
    // C0000 bytes are 768 KiB, so at most 256 KiB of the disk are left beside this file.
    WriteFile(big, ByteVector(0xC0000, 0x22));
    // The range wraps: 3000 bytes up to FFFFFFFF and BD000 from 0 on make C0000, the size of the
    // file being replaced. The overwrite question is the one notice expected, so the room was
    // found sufficient.
    EXPECT_EQ(Save("FFFFD000", "000BCFFF", big, {NoticeAnswer::Yes}),
              std::vector<std::string>{texts_.overwrite});
    EXPECT_EQ(ReadFile(big).size(), 0xC0000u) << "saved";
    // Another file of that size beside it does not fit.
    EXPECT_EQ(Save("FFFFD000", "000BCFFF", disk_ / "second.bin", {NoticeAnswer::Ok}),
              std::vector<std::string>{texts_.notEnoughSpace});
    EXPECT_FALSE(fs::exists(disk_ / "second.bin"));
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

}  // namespace
}  // namespace kova::testing
