// The 64-bit view on real processes, through the window on the Linux
// backend: the demo target's pages above 4 GiB; kova-pie-child, a plain PIE
// program that maps nothing below 4 GiB; and kova-nopie-child, whose image
// lies below 4 GiB and everything else above. What the window shows and
// writes is checked against the target's maps file and its memory, both
// read past the program through /proc/PID.
#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "tools/demo_layout.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

using namespace kova::target;
using namespace kova::demo;
using ByteVector = std::vector<std::uint8_t>;

constexpr Address k4GiB = Address{1} << 32;

// --- what the view should show, worked out here ---

std::string Hex(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*" PRIX64, digits, value);
    return text;
}

std::string Hex12(Address address) {
    return Hex(address, 12);
}

std::string HexBytes(const ByteVector& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += Hex(byte, 2);
    }
    return text;
}

// first-last(size), the size modulo the space the digits name.
std::string RangeOf(Address first, Address last, int digits) {
    const Address mask = (Address{1} << (4 * digits)) - 1;
    return Hex(first, digits) + "-" + Hex(last, digits) + "(" +
           Hex((last - first + 1) & mask, digits) + ")";
}

ByteVector HighBytes(std::uint32_t offset, std::uint32_t count) {
    ByteVector bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes.push_back(HighByte(offset + i));
    }
    return bytes;
}

ByteVector TopBytes(std::uint32_t offset, std::uint32_t count) {
    ByteVector bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes.push_back(TopByte(offset + i));
    }
    return bytes;
}

// The row of sixteen bytes that could not be read.
std::string UnreadableRow(Address address, int digits) {
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        hex += i == 0 ? "**" : " **";
    }
    return Hex(address, digits) + "  " + hex + "  " + std::string(16, '*') + " ";
}

struct MapsEntry {
    Address start = 0;
    Address end = 0;  // exclusive
    std::string perms;
    std::string name;  // empty for anonymous memory
};

std::vector<MapsEntry> ReadMaps(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<MapsEntry> entries;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        char perms[5] = {};
        char device[16] = {};
        int nameAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %15s %llu%n", &start, &end, perms,
                        &offset, device, &inode, &nameAt) != 6) {
            continue;
        }
        std::string name = line.substr(static_cast<std::size_t>(nameAt));
        name.erase(0, name.find_first_not_of(' '));
        entries.push_back({start, end, perms, name});
    }
    return entries;
}

// The Jump list of a view of the process, by a walk over its maps file:
// each committed, accessible mapping of the view that ends below its
// highest application address, the 64-bit view's entries with the name the
// maps file gives after a blank.
QStringList WalkOfMaps(pid_t pid, const AddressSpace& space) {
    QStringList entries;
    for (const MapsEntry& mapping : ReadMaps(pid)) {
        if (mapping.start >= space.End()) {
            continue;  // [vsyscall] and whatever else lies above the view
        }
        const Address first = std::max(mapping.start, space.Lowest());
        const Address end = std::min(mapping.end, space.End());
        if (end <= first || mapping.perms.starts_with("---") || end >= space.Highest()) {
            continue;
        }
        std::string text = RangeOf(first, end - 1, space.Digits());
        if (space.Width() == ViewWidth::Bits64 && !mapping.name.empty()) {
            text += " " + mapping.name;
        }
        entries << QString::fromStdString(text);
    }
    return entries;
}

// The window and a target on this system, the target's memory open for
// reading and writing past the window.
class WideViewTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (memFd_ >= 0) {
            ::close(memFd_);
        }
    }

    void ShowWindow() {
        form_.resize(820, 420);
        form_.show();
    }

    void OpenMemory(pid_t pid) {
        pid_ = pid;
        memFd_ = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(memFd_, 0) << "cannot open the target's memory";
    }

    void Trigger(const char* item) { testing::Trigger(form_, item); }
    QListWidget* List(const char* name) { return form_.findChild<QListWidget*>(name); }
    QStringList Items(const char* list) { return testing::Items(List(list)); }
    QAction* Item(const char* name) { return form_.findChild<QAction*>(name); }
    QPlainTextEdit* View() { return form_.findChild<QPlainTextEdit*>("mmView"); }
    // The rows as the view holds them; its plain text would turn the
    // no-break space that byte A0 shows as into a blank.
    QStringList Rows() {
        QStringList rows;
        for (QTextBlock block = View()->document()->begin(); block.isValid();
             block = block.next()) {
            rows << block.text();
        }
        return rows;
    }
    QString Row(int index) { return Rows().value(index); }
    const AddressSpace& Space() { return form_.State().Space; }
    bool Wide() { return Space().Width() == ViewWidth::Bits64; }

    // Picks the process from Open Process, as a click on its entry does.
    void ChooseProcess(pid_t pid, const std::string& name) {
        Trigger("miOpenProcess");
        const QString entry =
            QString::fromStdString(Hex(static_cast<std::uint64_t>(pid), 8) + " " + name);
        const auto index = static_cast<int>(Items("lbProcess").indexOf(entry));
        ASSERT_GT(index, 0) << entry.toStdString();
        List("lbProcess")->setCurrentRow(index);
    }

    // Jump, Other, and the address typed in the view's digits.
    void JumpTo(Address address) {
        Trigger("miJump");
        dialogs_.AnswerQuery(Space().Hex(address));
        List("lbRegion")->setCurrentRow(1);
    }

    // Switches the view with its menu item when it is not the one wanted.
    void UseView(ViewWidth width) {
        if (Space().Width() != width) {
            Trigger("mi64BitView");
        }
        ASSERT_EQ(Space().Width(), width);
    }

    void SetRange(Address first, Address last) {
        testing::SetRange(form_, dialogs_, Space().Hex(first).c_str(), Space().Hex(last).c_str());
    }

    // The range Initialize sets in a view of the given width, as text.
    std::string InitialRange(ViewWidth width) {
        const AddressSpace space = ViewSpace(api_, width);
        return RangeOf(space.Lowest(), space.Highest(), space.Digits());
    }

    std::string MenuText(const char* item) { return FromQt(codePage_, Item(item)->text()); }

    // The target's bytes through /proc/PID/mem, which reads any mapped page
    // whatever its protection; none where nothing is mapped.
    std::optional<ByteVector> TryRead(Address address, std::uint32_t count) {
        ByteVector bytes(count);
        const ssize_t n = ::pread(memFd_, bytes.data(), count, static_cast<off_t>(address));
        if (n != static_cast<ssize_t>(count)) {
            return std::nullopt;
        }
        return bytes;
    }

    ByteVector ReadTarget(Address address, std::uint32_t count) {
        const std::optional<ByteVector> bytes = TryRead(address, count);
        EXPECT_TRUE(bytes.has_value()) << "at " << Hex12(address);
        return bytes.value_or(ByteVector(count));
    }

    void WriteTarget(Address address, const ByteVector& bytes) {
        ASSERT_EQ(::pwrite(memFd_, bytes.data(), bytes.size(), static_cast<off_t>(address)),
                  static_cast<ssize_t>(bytes.size()))
            << "at " << Hex12(address);
    }

    // The row the view should show at address: the target's bytes where its
    // maps file gives the mapping read permission, asterisks elsewhere.
    QString ExpectedRow(Address address) {
        const int digits = Space().Digits();
        bool readable = false;
        for (const MapsEntry& mapping : ReadMaps(pid_)) {
            if (mapping.start <= address && address < mapping.end) {
                readable = mapping.perms.starts_with("r");
            }
        }
        std::string row = UnreadableRow(address, digits);
        if (readable) {
            const ByteVector bytes = ReadTarget(address, 16);
            row = Hex(address, digits) + "  " + HexBytes(bytes) + "  " + BytesToText(bytes) + " ";
        }
        return ToQtGrid(codePage_, row);
    }

    const TextTable& texts_ = Texts();
    CodePage codePage_{texts_.codePage};
    LinuxProcessApi api_;
    ApplicationTitle title_{"KOVA"};
    ScriptedDialogs dialogs_{title_};
    TMainForm form_{LinuxSystemServices(api_, dialogs_, title_, codePage_)};
    pid_t pid_ = 0;
    int memFd_ = -1;
};

// The demo target, chosen from Open Process. It maps pages on both sides of
// 4 GiB, so choosing it turns the 64-bit view on.
class DemoWideViewTest : public WideViewTest {
  protected:
    void SetUp() override {
        ASSERT_NE(demo_.pid(), 0) << demo_.error();
        ShowWindow();
        ChooseProcess(demo_.pid(), "kova-demo-target");
        OpenMemory(demo_.pid());
    }

    test::DemoProcess demo_;
};

// kova-pie-child or kova-nopie-child, not yet chosen: its first line names
// its pid, the address of the marked bytes in its image and that of its
// anonymous area.
class LayoutChild : public test::ChildProcess {
  public:
    // The area's layout, as the program fills it: "KV64" 3072 times from
    // its start, kStraddle across two page boundaries.
    static constexpr Address kStraddleAt[] = {0x7FFC, 0xBFFE};
    static constexpr Address kAreaSize = 0x10000;

    enum class Image { Above4GiB, Below4GiB };

    LayoutChild(const char* program, Image image) : ChildProcess(program, {}) {
        if (pid() == 0) {
            return;
        }
        std::istringstream words(line());
        long long reported = 0;
        words >> reported >> std::hex >> image_ >> area_;
        if (!words || (image_ >= k4GiB) != (image == Image::Above4GiB) || area_ < k4GiB) {
            Refuse(std::string(program) + " did not report its areas where it should: \"" + line() +
                   "\"");
        }
    }

    Address image() const { return image_; }
    Address area() const { return area_; }

  private:
    Address image_ = 0;
    Address area_ = 0;
};

const ByteVector kStraddle = {0xC0, 0xFF, 0xEE, 0x57, 0x12, 0xA9, 0x00, 0x64};

// One of the two builds of the program, running and not yet chosen.
class LayoutWideViewTest : public WideViewTest {
  protected:
    LayoutWideViewTest(const char* program, const char* name, LayoutChild::Image image)
        : child_(program, image), name_(name) {}

    void SetUp() override {
        ASSERT_NE(child_.pid(), 0) << child_.error();
        ShowWindow();
        OpenMemory(child_.pid());
    }

    void ChooseChild() { ChooseProcess(child_.pid(), name_); }

    LayoutChild child_;
    const std::string name_;
};

class PieWideViewTest : public LayoutWideViewTest {
  protected:
    PieWideViewTest()
        : LayoutWideViewTest(KOVA_PIE_CHILD, "kova-pie-child", LayoutChild::Image::Above4GiB) {}
};

class NoPieWideViewTest : public LayoutWideViewTest {
  protected:
    NoPieWideViewTest()
        : LayoutWideViewTest(KOVA_NOPIE_CHILD, "kova-nopie-child", LayoutChild::Image::Below4GiB) {}
};

// --- the menu item ---

TEST_F(DemoWideViewTest, TheItemFollowsWatchInSettingsWithItsCaptionAndKey) {
#ifdef KOVA_EXPECT_JA
    const QString caption = QString::fromUtf8("64ビット表示");
#else
    const QString caption = "64-bit View";
#endif
    QAction* item = Item("mi64BitView");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), caption);
    EXPECT_EQ(item->shortcut(), QKeySequence("Ctrl+D"));
    EXPECT_TRUE(item->isCheckable());
    EXPECT_TRUE(item->isChecked()) << "the demo target maps above 4 GiB";
    const auto* settings = form_.findChild<QMenu*>("miSettings");
    ASSERT_NE(settings, nullptr);
    const QList<QAction*> items = settings->actions();
    const auto at = items.indexOf(item);
    ASSERT_GT(at, 0);
    EXPECT_EQ(items[at - 1]->objectName(), "miWatch");
}

// --- the rows ---

struct RowsCase {
    const char* name;
    Address view;
};

TEST_F(DemoWideViewTest, HighPagesShowByteForByteInTwelveDigitRows) {
    UseView(ViewWidth::Bits64);
    const RowsCase cases[] = {
        {"the rw page from its marker", kHighPage},
        {"the gap before the pages", kHighPage - 0x40},
        {"rw into r--", kHighReadOnlyPage - 0x40},
        {"r-- into no access", kHighNoAccessPage - 0x40},
        {"no access into nothing", kHighUnmappedPage - 0x40},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        JumpTo(c.view);
        ASSERT_EQ(form_.State().ViewAddress, c.view);
        const QStringList rows = Rows();
        ASSERT_GE(rows.size(), 8);
        for (int i = 0; i < rows.size(); ++i) {
            const Address address = c.view + 16 * static_cast<Address>(i);
            SCOPED_TRACE(Hex12(address));
            EXPECT_EQ(FromQt(codePage_, rows[i]).size(), 80u);
            EXPECT_EQ(rows[i], ExpectedRow(address));
            const bool readable = address >= kHighPage && address < kHighNoAccessPage;
            if (readable) {
                EXPECT_EQ(rows[i].mid(14, 47).toStdString(),
                          HexBytes(HighBytes(static_cast<std::uint32_t>(address - kHighPage), 16)));
            } else {
                EXPECT_EQ(rows[i].toStdString(), UnreadableRow(address, 12));
            }
        }
    }
    JumpTo(kHighPage);
    EXPECT_EQ(Row(0),
              "4B4F56410000  4B 4F 56 41 20 41 42 4F 56 45 20 34 20 47 49 42  "
              "KOVA ABOVE 4 GIB ");
}

// --- Jump ---

TEST_F(DemoWideViewTest, JumpListsTheMapsAboveAndBelow4GiBWithTheirNames) {
    UseView(ViewWidth::Bits64);
    Trigger("miJump");
    const QStringList regions = Items("lbRegion").mid(2);
    EXPECT_EQ(regions, WalkOfMaps(demo_.pid(), Space()));

    const QString high = "4B4F56410000-4B4F56410FFF(000000001000)";
    EXPECT_TRUE(regions.contains(high)) << "anonymous: no name, no blank";
    EXPECT_TRUE(regions.contains("4B4F56411000-4B4F56411FFF(000000001000)"));
    EXPECT_TRUE(regions.filter("4B4F56412000-").isEmpty()) << "no-access page";
    EXPECT_TRUE(regions.contains("000010000000-000010000FFF(000000001000)"));
    EXPECT_TRUE(regions.contains("0000FFFFD000-000100000FFF(000000004000)"))
        << "the mapping across 4 GiB, whole";
    EXPECT_FALSE(regions.filter(QRegularExpression(" /.*/kova-demo-target$")).isEmpty());
    EXPECT_TRUE(regions.filter("[vsyscall]").isEmpty());

    // A region becomes the view's start and the range, without its name.
    const QStringList named = regions.filter(QRegularExpression("kova-demo-target$"));
    ASSERT_FALSE(named.isEmpty());
    struct Choice {
        QString entry;
        QString range;
    };
    for (const Choice& choice : {Choice{high, high}, Choice{named[0], named[0].left(39)}}) {
        SCOPED_TRACE(choice.entry.toStdString());
        Trigger("miJump");
        List("lbRegion")->setCurrentRow(2 + static_cast<int>(regions.indexOf(choice.entry)));
        const Address start = choice.range.left(12).toULongLong(nullptr, 16);
        EXPECT_EQ(form_.State().ViewAddress, start);
        EXPECT_EQ(QString::fromStdString(form_.RangeText()), choice.range);
        EXPECT_EQ(QString::fromStdString(MenuText("miFromTo")), choice.range);
        EXPECT_EQ(Row(0), ExpectedRow(start));
        EXPECT_FALSE(List("lbRegion")->isVisible());
    }
}

TEST_F(DemoWideViewTest, JumpInThe32BitViewListsRangesAloneBelowItsTop) {
    UseView(ViewWidth::Bits32);
    Trigger("miJump");
    const QStringList regions = Items("lbRegion").mid(2);
    EXPECT_EQ(regions, WalkOfMaps(demo_.pid(), Space()));
    EXPECT_TRUE(regions.contains("10000000-10000FFF(00001000)"));
    EXPECT_TRUE(regions.filter("FFFFD000-").isEmpty()) << "runs past the top";
    for (const QString& entry : regions) {
        EXPECT_EQ(entry.size(), 27) << entry.toStdString();
    }
}

// --- searches ---

// HighByte repeats every 256 bytes: this pattern stands at offset FE of
// every 256, and at FFE across the rw and the r-- mapping.
const ByteVector kHighPattern = HighBytes(0xFE, 4);

struct ForwardCase {
    const char* name;
    std::optional<Address> from;  // a jump first; none: on from where the last hit left it
    const char* item;
    Address view;
};

TEST_F(DemoWideViewTest, ForwardSearchesMoveToHitsAbove4GiB) {
    UseView(ViewWidth::Bits64);
    const std::string hex = HexBytes(kHighPattern);
    const ForwardCase cases[] = {
        {"Search Hex from the page", kHighPage, "miSearchHex", kHighPage + 0xF0},
        {"Search Next", std::nullopt, "miSearchNext", kHighPage + 0x1F0},
        {"across the two mappings", kHighPage + 0xF00, "miSearchNext", kHighPage + 0xFF0},
        {"on into the r-- page", std::nullopt, "miSearchNext", kHighReadOnlyPage + 0xF0},
        {"Search String from 4 GiB", k4GiB, "miSearchString", kHighPage},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from) {
            JumpTo(*c.from);
        }
        const std::string item = c.item;
        if (item == "miSearchHex") {
            dialogs_.AnswerQuery(hex);
        } else if (item == "miSearchString") {
            dialogs_.AnswerQuery(std::string(kHighMarker));
        }
        Trigger(c.item);
        EXPECT_EQ(form_.State().ViewAddress, c.view) << Hex12(form_.State().ViewAddress);
        EXPECT_EQ(Row(0), ExpectedRow(c.view));
        EXPECT_EQ(title_.Get(), "KOVA");
    }
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());

    // A match would run on into the no-access page: it is none, and the
    // search goes on past the high pages, or finds nothing.
    JumpTo(kHighReadOnlyPage + 0xF00);
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger("miSearchNext");
    const auto notices = dialogs_.CallsOf<NoticeCall>();
    if (notices.empty()) {
        EXPECT_GE(form_.State().ViewAddress, kHighUnmappedPage) << Hex12(form_.State().ViewAddress);
    } else {
        EXPECT_EQ(notices.back().message, texts_.notFound);
        EXPECT_EQ(form_.State().ViewAddress, kHighReadOnlyPage + 0xF00);
    }
}

QStringList Listed(const std::vector<Address>& addresses, int digits) {
    QStringList listed;
    for (const Address address : addresses) {
        listed << QString::fromStdString(Hex(address, digits));
    }
    return listed;
}

TEST_F(DemoWideViewTest, RangeSearchAbove4GiBListsTwelveDigitResultsAndRefines) {
    UseView(ViewWidth::Bits64);
    SetRange(kHighPage, kHighUnmappedPage - 1);
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].text, Hex12(Space().Lowest())) << "offered in twelve digits";
    EXPECT_EQ(prompts[1].text, Hex12(Space().Highest()));
    EXPECT_EQ(form_.RangeText(), "4B4F56410000-4B4F56412FFF(000000003000)");

    // The one at 1FFE would run on into the no-access page.
    std::vector<Address> hits;
    for (Address offset = 0xFE; offset < 0x1FFE; offset += 0x100) {
        hits.push_back(kHighPage + offset);
    }
    dialogs_.AnswerQuery(HexBytes(kHighPattern));
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Items("lbResults").mid(1), Listed(hits, 12));
    EXPECT_TRUE(List("lbResults")->isVisible());
    EXPECT_EQ(title_.Get(), "KOVA");
    List("lbResults")->setCurrentRow(0);

    // Changed past the program, in the rw page and in the r-- one: the next
    // pass keeps the others.
    const Address changed[] = {kHighPage + 0x2FE, kHighReadOnlyPage + 0x1FE};
    for (const Address address : changed) {
        WriteTarget(address, {0x00});
        std::erase(hits, address);
    }
    dialogs_.AnswerQuery(HexBytes(kHighPattern));
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Items("lbResults").mid(1), Listed(hits, 12));
    List("lbResults")->setCurrentRow(0);

    // A pass with results listed narrows them: one changed back stays out.
    WriteTarget(changed[0], {kHighPattern[0]});
    dialogs_.AnswerQuery(HexBytes(kHighPattern));
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Items("lbResults").mid(1), Listed(hits, 12));

    // A result moves the view to its row: the match across the mappings.
    const auto across = std::find(hits.begin(), hits.end(), kHighPage + 0xFFE);
    ASSERT_NE(across, hits.end());
    List("lbResults")->setCurrentRow(1 + static_cast<int>(across - hits.begin()));
    EXPECT_EQ(form_.State().ViewAddress, kHighPage + 0xFF0);
    EXPECT_EQ(Row(0), ExpectedRow(kHighPage + 0xFF0));
    EXPECT_FALSE(List("lbResults")->isVisible());
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

// The page at 4 GiB filled past the program: the 2000th match lies there,
// whose address takes leading zeros in twelve digits.
TEST_F(DemoWideViewTest, TheLimitOf2000ResultsIsCaptionedWithTwelveDigits) {
    UseView(ViewWidth::Bits64);
    WriteTarget(k4GiB, ByteVector(0x1000, 0x5A));
    SetRange(kTopMapping, kTopMappingEnd - 1);
    std::vector<Address> below;
    for (Address address = kTopMapping; address < k4GiB; ++address) {
        if (TopByte(static_cast<std::uint32_t>(address - kTopMapping)) == 0x5A) {
            below.push_back(address);
        }
    }
    dialogs_.AnswerQuery("5A");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    QString shownWhileOpen;
    dialogs_.WhileOpen([&] { shownWhileOpen = form_.windowTitle(); });
    Trigger("miRangeSearchHex");
    dialogs_.WhileOpen(nullptr);
    const auto notices = dialogs_.CallsOf<NoticeCall>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, texts_.tooManyResults);
    EXPECT_EQ(notices[0].caption, "000100000000");
    EXPECT_EQ(shownWhileOpen, "000100000000");
    const QStringList results = Items("lbResults").mid(1);
    ASSERT_EQ(results.size(), 2000);
    EXPECT_EQ(results.mid(0, static_cast<int>(below.size())), Listed(below, 12));
    EXPECT_EQ(results.back().toStdString(), Hex12(k4GiB + 2000 - 1 - below.size()));
    EXPECT_EQ(title_.Get(), "KOVA");
}

TEST_F(PieWideViewTest, TheLimitOf2000ResultsIsCaptionedWithTwelveDigits) {
    ChooseChild();
    ASSERT_TRUE(Wide());
    const Address area = child_.area();
    SetRange(area, area + LayoutChild::kAreaSize - 1);
    dialogs_.AnswerQuery("4B 56 36 34");  // "KV64"
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    QString shownWhileOpen;
    dialogs_.WhileOpen([&] { shownWhileOpen = form_.windowTitle(); });
    Trigger("miRangeSearchHex");
    dialogs_.WhileOpen(nullptr);
    const auto notices = dialogs_.CallsOf<NoticeCall>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, texts_.tooManyResults);
    // The 2000th "KV64" starts at 1F3C, in the area's second page.
    EXPECT_EQ(notices[0].caption, Hex12(area + 0x1000));
    EXPECT_EQ(shownWhileOpen.toStdString(), Hex12(area + 0x1000));
    const QStringList results = Items("lbResults").mid(1);
    ASSERT_EQ(results.size(), 2000);
    EXPECT_EQ(results.front().toStdString(), Hex12(area));
    EXPECT_EQ(results.back().toStdString(), Hex12(area + 4 * 1999));
    EXPECT_EQ(title_.Get(), "KOVA");
}

TEST_F(PieWideViewTest, PatternsAcrossTwoPagesOfAnAreaAreFound) {
    ChooseChild();
    ASSERT_TRUE(Wide());
    const Address area = child_.area();
    std::vector<Address> hits;
    for (const Address at : LayoutChild::kStraddleAt) {
        hits.push_back(area + at);
    }

    JumpTo(area);
    dialogs_.AnswerQuery(HexBytes(kStraddle));
    Trigger("miSearchHex");
    EXPECT_EQ(form_.State().ViewAddress, hits[0] & ~Address{0xF})
        << Hex12(form_.State().ViewAddress);
    EXPECT_EQ(Row(0), ExpectedRow(hits[0] & ~Address{0xF}));
    Trigger("miSearchNext");
    EXPECT_EQ(form_.State().ViewAddress, hits[1] & ~Address{0xF});
    EXPECT_EQ(Row(0), ExpectedRow(hits[1] & ~Address{0xF}));

    SetRange(area, area + LayoutChild::kAreaSize - 1);
    dialogs_.AnswerQuery(HexBytes(kStraddle));
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Items("lbResults").mid(1), Listed(hits, 12));
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

// --- edits ---

enum class Via { HexMenu, TextMenu, HexCell, TextCell };

struct EditCase {
    const char* name;
    Via via;
    Address view;
    Address address;
    std::string typed;
    ByteVector written;
    bool lands;  // false: the page refuses the write
};

TEST_F(DemoWideViewTest, EditsAbove4GiBLandInTheTarget) {
    UseView(ViewWidth::Bits64);
    const EditCase cases[] = {
        {"Edit Hex at 4 GiB", Via::HexMenu, k4GiB, k4GiB + 0x10, "0F F0", {0x0F, 0xF0}, true},
        {"Edit Hex",
         Via::HexMenu,
         kHighPage,
         kHighPage + 0x20,
         "DE AD BE EF 01",
         {0xDE, 0xAD, 0xBE, 0xEF, 0x01},
         true},
        {"Edit String",
         Via::TextMenu,
         kHighPage,
         kHighPage + 0x47,
         "kova",
         {'k', 'o', 'v', 'a'},
         true},
        {"a hex cell", Via::HexCell, kHighPage, kHighPage + 0x35, "C0 DE", {0xC0, 0xDE}, true},
        {"a text cell of the marker",
         Via::TextCell,
         kHighPage,
         kHighPage + 5,
         "kova",
         {'k', 'o', 'v', 'a'},
         true},
        {"a hex cell in the page's last rows",
         Via::HexCell,
         kHighReadOnlyPage - 0x40,
         kHighReadOnlyPage - 0x11,
         "55 66",
         {0x55, 0x66},
         true},
        {"a hex cell of the r-- page",
         Via::HexCell,
         kHighReadOnlyPage - 0x20,
         kHighReadOnlyPage + 0x13,
         "00 11",
         {0x00, 0x11},
         false},
        {"Edit Hex on the r-- page",
         Via::HexMenu,
         kHighReadOnlyPage + 0x7C0,
         kHighReadOnlyPage + 0x800,
         "77",
         {0x77},
         false},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        JumpTo(c.view);
        const auto count = static_cast<std::uint32_t>(c.written.size());
        const ByteVector before = ReadTarget(c.address, count + 16);
        const bool hex = c.via == Via::HexMenu || c.via == Via::HexCell;
        const bool menu = c.via == Via::HexMenu || c.via == Via::TextMenu;
        const ByteVector offered = ReadTarget(c.address, c.via == Via::TextCell ? 16 : 8);
        const std::size_t asked = dialogs_.CallsOf<QueryCall>().size();
        if (menu) {
            dialogs_.AnswerQuery(Hex12(c.address));
            dialogs_.AnswerQuery(c.typed);
            Trigger(hex ? "miEditHex" : "miEditString");
        } else {
            const auto offset = static_cast<int>(c.address - c.view);
            dialogs_.AnswerQuery(c.typed);
            ClickView(View(), offset / 16, hex ? 14 + 3 * (offset % 16) : 63 + offset % 16);
        }
        const auto prompts = dialogs_.CallsOf<QueryCall>();
        ASSERT_EQ(prompts.size(), asked + (menu ? 2 : 1));
        if (menu) {
            EXPECT_EQ(prompts[asked].prompt, texts_.inputAddress);
            EXPECT_EQ(prompts[asked].text, Hex12(c.view)) << "the view's address";
        }
        const QueryCall& bytes = prompts.back();
        EXPECT_EQ(bytes.caption, MenuText(hex ? "miEditHex" : "miEditString"));
        EXPECT_EQ(bytes.prompt, Hex12(c.address));
        EXPECT_EQ(bytes.text, hex ? HexBytes(offered) : BytesToText(offered));

        ByteVector expected = before;
        if (c.lands) {
            std::copy(c.written.begin(), c.written.end(), expected.begin());
        }
        EXPECT_EQ(ReadTarget(c.address, count + 16), expected);
        const auto row = static_cast<int>((c.address - c.view) / 16);
        EXPECT_EQ(Row(row), ExpectedRow(c.view + 16 * static_cast<Address>(row))) << "redrawn";
    }
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

// --- the scroll bars ---

enum class Move { LineUp, LineDown, PageUp, PageDown, Thumb };

struct ScrollCase {
    const char* name;
    const char* bar;
    Move move;
    Address from;
    Address view;
    int thumb = 0;  // where the thumb is let go
};

// A drag of the thumb to position, let go there.
void Drag(QScrollBar* bar, int position) {
    bar->setSliderDown(true);
    bar->setSliderPosition(position);
    bar->setSliderDown(false);
}

TEST_F(DemoWideViewTest, BarsMoveThroughTheHighSpaceAndWrapAtItsEnds) {
    UseView(ViewWidth::Bits64);
    auto* low = form_.findChild<QScrollBar*>("sbViewLow");
    auto* high = form_.findChild<QScrollBar*>("sbViewHigh");
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(high->maximum(), 0x3FFFFFFF);
    EXPECT_EQ(high->pageStep(), 16384);
    EXPECT_EQ(low->maximum(), 0x3FFF);
    EXPECT_EQ(low->pageStep(), 16);

    const ScrollCase cases[] = {
        {"low: a row down across the block at 4 GiB", "sbViewLow", Move::LineDown, 0xFFFFFFF0,
         k4GiB},
        {"low: a row up back across it", "sbViewLow", Move::LineUp, k4GiB, 0xFFFFFFF0},
        {"low: a row down across a block above", "sbViewLow", Move::LineDown, 0x4B4F5643FFF0,
         0x4B4F56440000},
        {"low: a row up onto the high page", "sbViewLow", Move::LineUp, kHighPage + 0x10,
         kHighPage},
        {"low: a row down from the end of the space", "sbViewLow", Move::LineDown, 0xFFFFFFFFFFF0,
         0},
        {"low: a row up from 0", "sbViewLow", Move::LineUp, 0, 0xFFFFFFFFFFF0},
        {"low: a page down", "sbViewLow", Move::PageDown, kHighPage, kHighPage + 0x100},
        {"low: a page up", "sbViewLow", Move::PageUp, kHighPage + 0x100, kHighPage},
        {"low: the thumb", "sbViewLow", Move::Thumb, kHighPage, kHighReadOnlyPage, 0x1100},
        {"high: a block down", "sbViewHigh", Move::LineDown, kHighPage, kHighPage + 0x40000},
        {"high: a page is 4 GiB down", "sbViewHigh", Move::PageDown, kHighPage, kHighPage + k4GiB},
        {"high: and up", "sbViewHigh", Move::PageUp, kHighPage, kHighPage - k4GiB},
        {"high: a page down near the end", "sbViewHigh", Move::PageDown, 0xFFFE00000010,
         0xFFFF00000010},
        {"high: a page down stops at the last block", "sbViewHigh", Move::PageDown, 0xFFFF80000010,
         0xFFFFFFFC0010},
        {"high: a page up stops at the first", "sbViewHigh", Move::PageUp, 0x80000010, 0x10},
        {"high: the thumb keeps the row within the block", "sbViewHigh", Move::Thumb, 0x10010,
         kHighPage + 0x10, static_cast<int>(kHighPage >> 18)},
    };
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        JumpTo(c.from);
        ASSERT_EQ(form_.State().ViewAddress, c.from);
        QScrollBar* bar = form_.findChild<QScrollBar*>(c.bar);
        switch (c.move) {
            case Move::LineUp:
                bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
                break;
            case Move::LineDown:
                bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
                break;
            case Move::PageUp:
                bar->triggerAction(QAbstractSlider::SliderPageStepSub);
                break;
            case Move::PageDown:
                bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
                break;
            case Move::Thumb:
                Drag(bar, c.thumb);
                break;
        }
        EXPECT_EQ(form_.State().ViewAddress, c.view) << Hex12(form_.State().ViewAddress);
        EXPECT_EQ(Row(0), ExpectedRow(c.view));
        EXPECT_EQ(high->value(), static_cast<int>(c.view >> 18));
        // A row step of the low bar into another block leaves that bar where
        // its own step put it; every other move shows the row on it.
        if (bar == high || (c.from >> 18) == (c.view >> 18)) {
            EXPECT_EQ(low->value(), static_cast<int>((c.view >> 4) & 0x3FFF));
        }
    }
}

// --- switching views ---

struct SwitchCase {
    const char* name;
    ViewWidth to;
    Address before;
    std::optional<Address> after;  // none: MinAppAddress of the new view
};

TEST_F(DemoWideViewTest, SwitchingSetsTheRangeAndKeepsTheViewWhereTheNewViewNamesIt) {
    const SwitchCase cases[] = {
        {"32 to 64 keeps the address", ViewWidth::Bits64, 0x10001000, 0x10001000},
        {"64 to 32 keeps one below 4 GiB", ViewWidth::Bits32, 0xFFFFFFF0, 0xFFFFFFF0},
        {"32 to 64 at the last row of 32 bits", ViewWidth::Bits64, 0xFFFFFFF0, 0xFFFFFFF0},
        {"64 to 32 drops one above 4 GiB", ViewWidth::Bits32, kHighPage, std::nullopt},
        {"64 to 32 drops 4 GiB itself", ViewWidth::Bits32, k4GiB, std::nullopt},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool wide = c.to == ViewWidth::Bits64;
        UseView(wide ? ViewWidth::Bits32 : ViewWidth::Bits64);
        JumpTo(c.before);
        SetRange(0x10000000, 0x10000FFF);
        Trigger("mi64BitView");
        EXPECT_EQ(Item("mi64BitView")->isChecked(), wide);
        EXPECT_EQ(Space().Width(), c.to);
        const Address view = c.after.value_or(Space().Lowest());
        EXPECT_EQ(form_.State().ViewAddress, view);
        EXPECT_EQ(Row(0), ExpectedRow(view));
        EXPECT_EQ(FromQt(codePage_, Row(0)).size(), wide ? 80u : 76u);
        const auto* high = form_.findChild<QScrollBar*>("sbViewHigh");
        EXPECT_EQ(high->maximum(), wide ? 0x3FFFFFFF : 0x3FFF);
        EXPECT_EQ(high->pageStep(), wide ? 16384 : 16);
        EXPECT_EQ(high->value(), static_cast<int>(view >> 18));
        EXPECT_EQ(form_.RangeText(), InitialRange(c.to)) << "as Initialize sets it";
        EXPECT_EQ(MenuText("miFromTo"), InitialRange(c.to));
    }
}

TEST_F(DemoWideViewTest, SwitchingKeepsTheResultsTheNewViewCanName) {
    UseView(ViewWidth::Bits64);
    // TopByte repeats every 256 bytes: the pattern stands at the start of
    // every 256 of the mapping, on both sides of 4 GiB.
    const std::string pattern = HexBytes(TopBytes(0, 4));
    SetRange(kTopMapping, kTopMappingEnd - 1);
    dialogs_.AnswerQuery(pattern);
    Trigger("miRangeSearchHex");
    std::vector<Address> below;
    std::vector<Address> all;
    for (Address address = kTopMapping; address < kTopMappingEnd; address += 0x100) {
        all.push_back(address);
        if (address < k4GiB) {
            below.push_back(address);
        }
    }
    ASSERT_EQ(Items("lbResults").mid(1), Listed(all, 12));
    List("lbResults")->setCurrentRow(0);

    Trigger("mi64BitView");
    EXPECT_EQ(Items("lbResults").mid(1), Listed(below, 8));
    Trigger("mi64BitView");
    EXPECT_EQ(Items("lbResults").mid(1), Listed(below, 12)) << "the dropped ones stay dropped";

    // What was kept refines as ever.
    WriteTarget(below[0], {0x00});
    below.erase(below.begin());
    dialogs_.AnswerQuery(pattern);
    Trigger("miRangeSearchHex");
    EXPECT_EQ(Items("lbResults").mid(1), Listed(below, 12));
}

TEST_F(PieWideViewTest, ChoosingItTurnsThe64BitViewOnAndChoosingAgainKeepsTheRange) {
    ASSERT_FALSE(Item("mi64BitView")->isChecked()) << "the 32-bit view at start";
    ChooseChild();
    EXPECT_TRUE(Item("mi64BitView")->isChecked());
    ASSERT_TRUE(Wide());
    EXPECT_EQ(form_.windowTitle(), "KOVA kova-pie-child");
    EXPECT_EQ(MenuText("miFromTo"), InitialRange(ViewWidth::Bits64));
    EXPECT_EQ(MenuText("miFromTo").size(), 39u);
    EXPECT_EQ(form_.RangeText(), InitialRange(ViewWidth::Bits64));
    EXPECT_EQ(form_.State().ViewAddress, Space().Lowest());
    EXPECT_EQ(Row(0).toStdString(), UnreadableRow(Space().Lowest(), 12)) << "nothing there";

    // Chosen again in the 64-bit view: nothing to switch, the range stays.
    SetRange(child_.area(), child_.area() + 0xFF);
    ChooseChild();
    EXPECT_TRUE(Item("mi64BitView")->isChecked());
    EXPECT_EQ(form_.RangeText(), RangeOf(child_.area(), child_.area() + 0xFF, 12));

    // Ctrl+D still switches by hand; choosing the process again turns the
    // view it needs back on, with the range Initialize sets.
    Trigger("mi64BitView");
    ASSERT_FALSE(Wide());
    EXPECT_EQ(form_.RangeText(), InitialRange(ViewWidth::Bits32));
    ChooseChild();
    EXPECT_TRUE(Item("mi64BitView")->isChecked());
    EXPECT_EQ(form_.RangeText(), InitialRange(ViewWidth::Bits64));

    // The demo target maps below 4 GiB too, and above: the 64-bit view.
    test::DemoProcess demo;
    ASSERT_NE(demo.pid(), 0) << demo.error();
    Trigger("mi64BitView");
    ASSERT_FALSE(Wide());
    ChooseProcess(demo.pid(), "kova-demo-target");
    EXPECT_TRUE(Item("mi64BitView")->isChecked());
    EXPECT_TRUE(Wide());
}

TEST_F(DemoWideViewTest, ChoosingTheDemoTargetTurnsThe64BitViewOn) {
    EXPECT_TRUE(Item("mi64BitView")->isChecked());
    EXPECT_TRUE(Wide());
    EXPECT_EQ(form_.RangeText(), InitialRange(ViewWidth::Bits64));
    EXPECT_EQ(MenuText("miFromTo"), InitialRange(ViewWidth::Bits64));
    EXPECT_EQ(form_.State().ViewAddress, Space().Lowest());
}

// A program like Debian's python3: its image below 4 GiB, its data above.
// It opens in the 64-bit view, which shows both.
TEST_F(NoPieWideViewTest, OpensInThe64BitViewWhereItsDataAbove4GiBIsFound) {
    ASSERT_FALSE(Wide());
    ChooseChild();
    EXPECT_TRUE(Item("mi64BitView")->isChecked());
    ASSERT_TRUE(Wide());
    EXPECT_EQ(form_.RangeText(), InitialRange(ViewWidth::Bits64));

    // The whole range, as the view chose it: the straddling pattern in the
    // anonymous area above 4 GiB, and wherever the program's code below
    // holds it (the compiler may keep it as an immediate).
    const Address area = child_.area();
    std::vector<Address> hits;
    for (const Address at : LayoutChild::kStraddleAt) {
        hits.push_back(area + at);
    }
    dialogs_.AnswerQuery(HexBytes(kStraddle));
    Trigger("miRangeSearchHex");
    const QStringList wideResults = Items("lbResults").mid(1);
    QStringList above;
    QStringList below;
    for (const QString& result : wideResults) {
        (result.toULongLong(nullptr, 16) >= k4GiB ? above : below) << result;
    }
    EXPECT_EQ(above, Listed(hits, 12));
    List("lbResults")->setCurrentRow(1 + static_cast<int>(below.size()));
    EXPECT_EQ(Row(0), ExpectedRow(hits[0] & ~Address{0xF}));

    // Its image below 4 GiB shows in the same view.
    JumpTo(child_.image());
    EXPECT_EQ(Row(0).toStdString(), Hex12(child_.image()) +
                                        "  4B 4F 56 41 20 50 49 45 20 49 4D 41 47 45 36 34  "
                                        "KOVA PIE IMAGE64 ");

    // The 32-bit view shows the image and misses the data, as before.
    Trigger("miClearResults");
    Trigger("mi64BitView");
    ASSERT_FALSE(Wide());
    dialogs_.AnswerQuery(HexBytes(kStraddle));
    Trigger("miRangeSearchHex");
    QStringList narrowResults;
    for (const QString& result : below) {
        narrowResults << result.right(8);
    }
    EXPECT_EQ(Items("lbResults").mid(1), narrowResults);
    JumpTo(child_.image());
    EXPECT_EQ(Row(0), ExpectedRow(child_.image()));
}

TEST_F(PieWideViewTest, JumpListsItsMappingsAllAbove4GiBAndNoneIn32Bits) {
    ChooseChild();
    ASSERT_TRUE(Wide());
    Trigger("miJump");
    const QStringList regions = Items("lbRegion").mid(2);
    EXPECT_EQ(regions, WalkOfMaps(child_.pid(), Space()));
    ASSERT_FALSE(regions.isEmpty());
    for (const QString& entry : regions) {
        EXPECT_GE(entry.left(12).toULongLong(nullptr, 16), k4GiB) << entry.toStdString();
    }

    // The image's data, named by the program's file.
    const Address image = child_.image();
    const auto holding = std::find_if(regions.begin(), regions.end(), [&](const QString& entry) {
        return entry.left(12).toULongLong(nullptr, 16) <= image &&
               image <= entry.mid(13, 12).toULongLong(nullptr, 16);
    });
    ASSERT_NE(holding, regions.end());
    EXPECT_TRUE(holding->endsWith("/kova-pie-child")) << holding->toStdString();
    List("lbRegion")->setCurrentRow(2 + static_cast<int>(holding - regions.begin()));
    EXPECT_EQ(form_.State().ViewAddress, holding->left(12).toULongLong(nullptr, 16));
    EXPECT_EQ(QString::fromStdString(form_.RangeText()), holding->left(39));

    JumpTo(image);
    EXPECT_EQ(
        Row(0).toStdString(),
        Hex12(image) + "  4B 4F 56 41 20 50 49 45 20 49 4D 41 47 45 36 34  KOVA PIE IMAGE64 ");
    EXPECT_EQ(Row(1).mid(14, 47), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(Row(1), ExpectedRow(image + 0x10));

    // The 32-bit view names none of it.
    Trigger("mi64BitView");
    EXPECT_FALSE(Wide());
    EXPECT_EQ(form_.State().ViewAddress, Space().Lowest());
    Trigger("miJump");
    EXPECT_TRUE(Items("lbRegion").mid(2).isEmpty()) << Items("lbRegion").join('|').toStdString();
}

}  // namespace
}  // namespace kova::testing
