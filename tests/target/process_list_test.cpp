/*
 * Checks how processes are found and named, from the single read up to the full listing. A scan
 * opens one id after another, reads fixed blocks of each process through ReadBlock into a probe
 * buffer, and searches that buffer for a drive path; a snapshot listing takes ids and names from
 * the system and opens nothing. Most tests run on a simulated system whose call log is compared as
 * text, so they pin down which calls are made and in what order, not just the results. Calls made
 * while setting up land in the same log, which is why tests clear or filter it. A few tests at the
 * end use real processes.
 */
#include "target/process_list.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <ostream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/codecs.h"
#include "target/forwarding_process_api.h"
#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/simulated_process_api.h"

namespace kova::target {

// How a test failure shows a found process.
void PrintTo(const ScannedProcess& process, std::ostream* os) {
    *os << std::hex << process.pid << ' ' << process.name.value_or("(no name)");
}

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The 32-bit view of a system, with the bounds it gives for that view.
AddressSpace Space32(ProcessApi& api) {
    return AddressSpace(ViewWidth::Bits32, api.ApplicationAddressBounds(ViewWidth::Bits32));
}

// The call log line of a read, as the simulated system writes it.
std::string ReadLine(HANDLE handle, std::uint32_t address, std::size_t size,
                     std::uint32_t delivered) {
    // Large enough for the widest values: 16 hex digits of handle, 8 of address, 20 digits of size
    // and 10 of count make 84 characters and the closing zero.
    char line[96];
    std::snprintf(line, sizeof line, "ReadProcessMemory(0x%llX, 0x%X, %zu) = %u",
                  static_cast<unsigned long long>(handle), address, size, delivered);
    return line;
}

// Keeps the order of the log, so the result can be matched as a sequence of calls.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& log,
                                           std::string_view call) {
    std::vector<std::string> lines;
    std::copy_if(log.begin(), log.end(), std::back_inserter(lines),
                 [&](const std::string& line) { return line.starts_with(call); });
    return lines;
}

// ReadBlock

constexpr std::uint32_t kBlockAddress = 0x00400000;

// Neighbouring bytes differ (1, 14, 27, ...), and since 13 is odd, the pattern repeats only after
// 256 bytes. Data shifted by a few bytes therefore does not match.
std::uint8_t MemoryByte(std::size_t offset) {
    return static_cast<std::uint8_t>(offset * 13 + 1);
}

// The count is signed because a negative one is a case of its own. The total is what was
// delivered, which can be less than the count.
struct ReadBlockCase {
    std::int32_t count;
    std::size_t destinationSize;
    std::vector<std::pair<std::uint32_t, std::size_t>> pieces;  // offset, size
    std::uint32_t total;
    bool result;
};

TEST(ReadBlock, ReadsInPiecesOf4096AndNeverPastTheDestination) {
    // The result is true when the total equals the count: 5000 bytes come as 4096 and 904, and a
    // count of 0 succeeds without a call. A negative count fails, also without a call and with a
    // total of 0.
    const ReadBlockCase cases[] = {
        {8192, 8192, {{0, 4096}, {4096, 4096}}, 8192, true},
        {1024, 1024, {{0, 1024}}, 1024, true},
        {5000, 5000, {{0, 4096}, {4096, 904}}, 5000, true},
        {4096, 4096, {{0, 4096}}, 4096, true},
        {0, 16, {}, 0, true},
        {-1, 16, {}, 0, false},
        // A destination shorter than the count takes what fits.
        {5000, 4500, {{0, 4096}, {4096, 404}}, 4500, false},
        {8192, 4096, {{0, 4096}}, 4096, false},
    };
    for (const ReadBlockCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << ", room " << c.destinationSize);
        SimulatedProcessApi api;
        std::vector<std::uint8_t> memory(0x3000);
        for (std::size_t i = 0; i < memory.size(); ++i) {
            memory[i] = MemoryByte(i);
        }
        api.AddProcess(8, "t.exe")
            .AddRegion(kBlockAddress, 0x3000, PAGE_READWRITE, MEM_COMMIT, memory);
        const HANDLE process = api.OpenProcess(kAccessRead, 8, Space32(api));
        // Drops the line of the OpenProcess call, as the whole log is compared with the expected
        // reads below.
        api.ClearCallLog();

        constexpr std::uint8_t kGuard = 0xEE;
        // The 64 bytes after the destination belong to the buffer but not to the span handed over,
        // so a write past the span's end shows up as a changed guard byte.
        std::vector<std::uint8_t> buffer(c.destinationSize + 64, kGuard);
        // Starts at a value no case expects, so the test sees that the total is set even when
        // nothing is read.
        std::uint32_t total = 12345;
        const bool result = ReadBlock(api, process, kBlockAddress,
                                      std::span(buffer).first(c.destinationSize), c.count, total);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(total, c.total);
        std::vector<std::string> expected;
        for (const auto& [offset, size] : c.pieces) {
            expected.push_back(
                ReadLine(process, kBlockAddress + offset, size, static_cast<std::uint32_t>(size)));
        }
        EXPECT_THAT(api.CallLog(), ElementsAreArray(expected));
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            // From the total on, everything must be untouched: the guard bytes and any part of the
            // destination that was not filled.
            const std::uint8_t want = i < c.total ? MemoryByte(i) : kGuard;
            ASSERT_EQ(buffer[i], want) << "at " << i;
        }
    }
}

TEST(ReadBlock, PiecesAreIndependentAndKeepTheirOffsets) {
    SimulatedProcessApi api;
    SimulatedProcess& process = api.AddProcess(8, "t.exe");
    process.AddRegion(kBlockAddress, 0x1000, PAGE_NOACCESS, MEM_COMMIT, 0x11);
    process.AddRegion(kBlockAddress + 0x1000, 0x1000, PAGE_READONLY, MEM_COMMIT, 0x22);
    // kBlockAddress + 0x2000 on is not mapped.
    const HANDLE handle = api.OpenProcess(kAccessRead, 8, Space32(api));

    // 0x2800 bytes make three pieces, of 4096, 4096 and 2048: the first is not accessible, the
    // second can be read, and the third is not mapped.
    std::vector<std::uint8_t> buffer(0x2800, 0xEE);
    std::uint32_t total = 0;
    EXPECT_FALSE(ReadBlock(api, handle, kBlockAddress, buffer, 0x2800, total));
    // Counts the bytes delivered, not the position reached. The second piece still lands at offset
    // 0x1000 of the buffer, so a caller cannot take the first 0x1000 bytes as the ones that were
    // read.
    EXPECT_EQ(total, 0x1000u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 0x1000,
                            [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + 0x1000, buffer.begin() + 0x2000,
                            [](std::uint8_t b) { return b == 0x22; }));
    // All three reads are attempted: a piece that fails does not end the loop.
    EXPECT_THAT(LinesStartingWith(api.CallLog(), "ReadProcessMemory"),
                ElementsAre(ReadLine(handle, kBlockAddress, 4096, 0),
                            ReadLine(handle, kBlockAddress + 0x1000, 4096, 4096),
                            ReadLine(handle, kBlockAddress + 0x2000, 2048, 0)));
}

// The name search over a probe buffer

struct Placement {
    std::size_t offset;
    // A string with its own length, so that it can hold zero bytes; the cases that need them use
    // the s suffix, since a plain literal would end at the first zero.
    std::string bytes;
};

struct NameCase {
    const char* what;
    std::vector<Placement> placements;
    std::optional<std::string> name;
};

TEST(FindProcessName, TakesTheFirstDrivePathOrNone) {
    using namespace std::string_literals;
    const std::optional<std::string> system;  // the list then says "System(" and the id
    // The search stops at the first position k followed by ":\" and takes the text from k to the
    // next zero byte. That text is trimmed first, then cut at a quote, and needs at least six
    // characters. If it fails, the answer is no name, and later matches are not tried. The order
    // of the two steps shows in a path followed by a quoted argument: the blank before the quote
    // is no longer at the end when trimming happens, so it stays.
    const NameCase cases[] = {
        {"empty buffer", {}, system},
        {"plain path with arguments",
         {{0x40, "C:\\WINDOWS\\system32\\svchost.exe -k netsvcs"}},
         "C:\\WINDOWS\\system32\\svchost.exe -k netsvcs"},
        {"quoted command line", {{0x40, "\"C:\\Prog\\a.exe\" -x"}}, "C:\\Prog\\a.exe"},
        {"quote cut after trimming keeps the blank before it",
         {{0x40, "C:\\Prog Files\\a.exe \"arg\""}},
         "C:\\Prog Files\\a.exe "},
        {"found text starting with a quote", {{0x40, "\":\\Program Files\\a.exe"}}, system},
        {"five characters", {{0x40, "C:\\ab"}}, system},
        {"six characters", {{0x40, "C:\\abc"}}, "C:\\abc"},
        {"five characters after trimming", {{0x40, "C:\\ab \t\x01"}}, system},
        {"blank at k is trimmed", {{0x40, " :\\abcdef"}}, ":\\abcdef"},
        {"bytes above 0x7F are not blanks", {{0x40, "C:\\ab\xA0\xA0"}}, "C:\\ab\xA0\xA0"},
        {"16-bit characters never match", {{0x40, "C\0:\0\\\0W\0I\0N\0D\0O\0W\0S\0"s}}, system},
        {"zero byte at the first match hides a later path",
         {{0x100, "\0:\\"s}, {0x2000, "D:\\Good\\path.exe"}},
         system},
        {"unusable first match hides a later path",
         {{0x100, "C:\\a"}, {0x2000, "D:\\Good\\path.exe"}},
         system},
        {"text ends at the first zero", {{0x40, "C:\\one.exe\0C:\\two.exe"s}}, "C:\\one.exe"},
        {"last position examined runs to the end of the buffer",
         {{0x7FEF, "Z:\\abcdefghijklmn"}},
         "Z:\\abcdefghijklmn"},
        {"position after the last is not examined", {{0x7FF0, "Z:\\abcdefghijklm"}}, system},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed, so a placed text ends at the zero after it unless it reaches the end of the
        // buffer. The 17 characters at 0x7FEF end at 0x8000 with no zero after them, and the
        // search must stop there by itself.
        std::array<std::uint8_t, kProbeSize> probe{};
        for (const Placement& p : c.placements) {
            ASSERT_LE(p.offset + p.bytes.size(), probe.size());
            std::copy(p.bytes.begin(), p.bytes.end(), probe.begin() + p.offset);
        }
        EXPECT_EQ(FindProcessName(probe), c.name);
    }
}

// The snapshot listing

TEST(ListProcessesBySnapshot, ListsEverySnapshotEntryAndOpensNone) {
    // Added out of order, yet expected in ascending order of id, with the empty name kept and the
    // process that refuses to open listed like the others.
    SimulatedProcessApi api;
    api.AddProcess(0x10, "a.exe");
    api.AddProcess(0x4, "");
    api.AddProcess(0x1A2B, "C:\\Prog\\long name.exe");
    api.AddProcess(0x20, "refuses.exe").SetRefuseOpen(true);

    EXPECT_THAT(ListProcessesBySnapshot(api),
                ElementsAre(ProcessEntry{0x4, ""}, ProcessEntry{0x10, "a.exe"},
                            ProcessEntry{0x20, "refuses.exe"},
                            ProcessEntry{0x1A2B, "C:\\Prog\\long name.exe"}));
    EXPECT_EQ(api.OpenHandleCount(), 0u);
    EXPECT_EQ(api.TotalOpens(), 0u);  // a snapshot listing opens no process
}

// A system whose snapshot gives what a test says, and counts the calls.
class GivenSnapshot : public target::ForwardingProcessApi {
  public:
    GivenSnapshot(ProcessApi& inner, bool available,
                  std::optional<std::vector<ProcessEntry>> entries)
        : ForwardingProcessApi(inner), available_(available), entries_(std::move(entries)) {}

    // Availability and content are set apart from each other, so a test can hold entries behind a
    // snapshot that is said to be missing and see that they do not get through.
    bool HasProcessSnapshot() override { return available_; }
    std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override {
        ++taken;
        return entries_;
    }

    int taken = 0;

  private:
    bool available_;
    std::optional<std::vector<ProcessEntry>> entries_;
};

TEST(ListProcessesBySnapshot, KeepsTheSnapshotOrderAndWholeNames) {
    SimulatedProcessApi simulated;
    // Neither ascending nor short: the listing must not sort the entries again or cut a name of
    // 260 characters.
    const std::vector<ProcessEntry> delivered = {
        {0x30, "c.exe"}, {0x5, "a.exe"}, {0x200, std::string(260, 'x')}};
    GivenSnapshot api(simulated, true, delivered);
    EXPECT_EQ(ListProcessesBySnapshot(api), delivered);
    EXPECT_EQ(api.taken, 1);
}

TEST(ListProcessesBySnapshot, FailedOrMissingSnapshotListsNothing) {
    SimulatedProcessApi simulated;
    simulated.AddProcess(0x10, "a.exe");
    GivenSnapshot failing(simulated, true, std::nullopt);
    EXPECT_THAT(ListProcessesBySnapshot(failing), IsEmpty());
    GivenSnapshot missing(simulated, false, std::vector<ProcessEntry>{{0x10, "a.exe"}});
    EXPECT_THAT(ListProcessesBySnapshot(missing), IsEmpty());
    EXPECT_EQ(missing.taken, 0) << "a system without the list is not asked for it";

    simulated.SetSnapshot(SimulatedProcessApi::Snapshot::Failing);
    EXPECT_THAT(ListProcessesBySnapshot(simulated), IsEmpty());
    simulated.SetSnapshot(SimulatedProcessApi::Snapshot::Missing);
    EXPECT_THAT(ListProcessesBySnapshot(simulated), IsEmpty());
    // No call was logged in any of the four attempts, so a listing without a snapshot does not
    // fall back to opening processes by id.
    EXPECT_THAT(simulated.CallLog(), IsEmpty());
}

// The id scan

class ListProcessesByScanTest : public testing::Test {
  protected:
    // A process whose bytes at address hold text, in a readable region of
    // its own around it.
    SimulatedProcess& WithText(std::uint32_t pid, std::uint32_t address, std::string_view text) {
        // The scan must not show this name, as it takes names from memory alone.
        SimulatedProcess& process = api_.AddProcess(pid, "ignored.exe");
        AddText(process, address, text);
        return process;
    }
    static void AddText(SimulatedProcess& process, std::uint32_t address, std::string_view text) {
        // The region starts at the page boundary, and the bytes before the text are filled with Q,
        // which is neither zero nor part of a drive path. For 0x00132010, that is 16 such bytes
        // from 0x00132000 on.
        const std::uint32_t base = address & ~0xFFFu;
        std::vector<std::uint8_t> contents(address - base, 'Q');
        contents.insert(contents.end(), text.begin(), text.end());
        process.AddRegion(base, static_cast<std::uint32_t>(contents.size()), PAGE_READONLY,
                          MEM_COMMIT, contents);
    }
    std::vector<std::uint32_t> OpenedIds() const {
        std::vector<std::uint32_t> ids;
        for (const std::string& line : LinesStartingWith(api_.CallLog(), "OpenProcess(0x410, ")) {
            // The prefix searched for is 19 characters long, so the id starts right after it. It
            // is logged in decimal, and stoul stops at the first character that is not a digit.
            ids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(19))));
        }
        return ids;
    }

    SimulatedProcessApi api_;
};

TEST_F(ListProcessesByScanTest, TriesEveryIdUpToTheMaximumAndListsThoseThatOpen) {
    // Four outcomes side by side: 5 has a path, 7 refuses and is left out, 9 opens but has no name
    // and is listed all the same, and 0xFFF is the maximum itself and still counts. 0x1000 would
    // open and have a name, but lies one past the maximum.
    WithText(5, 0x00132000 + 0x10, "\"C:\\Program Files\\game.exe\" -window");
    api_.AddProcess(7, "refuses.exe").SetRefuseOpen(true);
    api_.AddProcess(9, "nothing readable");
    WithText(0xFFF, 0x00140000 + 0x1FF0, "C:\\last.exe");
    WithText(0x1000, 0x00140000, "C:\\beyond.exe");

    EXPECT_THAT(
        ListProcessesByScan(api_, Space32(api_), 0xFFF),
        ElementsAre(ScannedProcess{5, "C:\\Program Files\\game.exe"},
                    ScannedProcess{9, std::nullopt}, ScannedProcess{0xFFF, "C:\\last.exe"}));
    // The 0x1000 ids from 0 to 0xFFF, each tried once and in ascending order, whether or not a
    // process has it.
    std::vector<std::uint32_t> all(0x1000);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(OpenedIds(), all);
    // Every handle must be closed again, also that of a process without a name.
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(ListProcessesByScanTest, ReadsTheEightBlocksOfEachOpenedProcess) {
    api_.AddProcess(3, "a.exe");
    ListProcessesByScan(api_, Space32(api_), 3);
    const HANDLE handle = 0x100;  // the first handle the simulated system gives
    // Ten reads for eight blocks: the first six take 1024 bytes each, and the last two take 8192,
    // which ReadBlock splits into two pieces. None delivers anything here, and the later blocks
    // are read all the same.
    EXPECT_THAT(
        LinesStartingWith(api_.CallLog(), "ReadProcessMemory"),
        ElementsAre(ReadLine(handle, 0x72D00900, 1024, 0), ReadLine(handle, 0x7803B300, 1024, 0),
                    ReadLine(handle, 0x7803FE00, 1024, 0), ReadLine(handle, 0x63294900, 1024, 0),
                    ReadLine(handle, 0x30019400, 1024, 0), ReadLine(handle, 0x00080C50, 1024, 0),
                    ReadLine(handle, 0x00132000, 4096, 0), ReadLine(handle, 0x00133000, 4096, 0),
                    ReadLine(handle, 0x00140000, 4096, 0), ReadLine(handle, 0x00141000, 4096, 0)));
}

TEST_F(ListProcessesByScanTest, NamesComeFromTheBlocksAsLaidOutInTheBuffer) {
    // Runs on from the end of block 1 into block 2.
    SimulatedProcess& across = WithText(2, 0x72D00CFA, "C:\\Pro");
    // Block 1 covers 0x72D00900 up to 0x72D00D00, so the six characters at 0x72D00CFA fill its
    // very end. Block 2 begins at 0x7803B300 and comes directly after it in the buffer, which
    // joins the two halves into one path.
    AddText(across, 0x7803B300, "gram\\across.exe");
    // Runs past the end of block 6 in memory; the buffer ends it there.
    std::string sixth(0x1040, 'Q');
    // The text starts at 0x00081040 and block 6 ends at 0x00081050, so just 16 characters are
    // read: "C:\sixth-block-e".
    sixth += "C:\\sixth-block-end.exe and more";
    api_.AddProcess(3, "c.exe")
        .AddRegion(0x00080000, 0x2000, PAGE_READONLY, MEM_COMMIT,
                   std::vector<std::uint8_t>(sixth.begin(), sixth.end()));
    // Nothing readable: the previous process's name must not linger.
    api_.AddProcess(4, "b.exe");
    // Block 8 follows block 7 in the buffer.
    SimulatedProcess& sevenEight = WithText(6, 0x00133FFB, "E:\\se");
    // Block 7 ends at 0x00134000, right after the five characters at 0x00133FFB.
    AddText(sevenEight, 0x00140000, "ven\\eight.exe");

    EXPECT_THAT(ListProcessesByScan(api_, Space32(api_), 6),
                ElementsAre(ScannedProcess{2, "C:\\Program\\across.exe"},
                            ScannedProcess{3, "C:\\sixth-block-e"}, ScannedProcess{4, std::nullopt},
                            ScannedProcess{6, "E:\\seven\\eight.exe"}));
}

TEST_F(ListProcessesByScanTest, StopsAtTheHighestIdTheSystemCanGive) {
    struct Case {
        ProcessId maxId;
        ProcessId highestId;
        std::uint32_t lastTried;
    };
    // The smaller of the two bounds decides, and it is inclusive. The second case would otherwise
    // try four billion ids, and the first shows that a maximum of 0 still tries id 0.
    const Case cases[] = {
        {0, kAnyProcess, 0},
        {0xFFFFFFFF, 0x20, 0x20},
        {0x10, 0x20, 0x10},
        {0x20, 0x20, 0x20},
    };
    WithText(0x20, 0x00132000, "C:\\at-limit.exe");
    WithText(0x21, 0x00132000, "C:\\past-limit.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.maxId << " " << c.highestId);
        // All cases share one simulated system, so the opens of the previous case have to go
        // before this one's are compared.
        api_.ClearCallLog();
        const std::vector<ScannedProcess> entries =
            ListProcessesByScan(api_, Space32(api_), c.maxId, c.highestId);
        std::vector<std::uint32_t> tried(c.lastTried + 1);
        std::iota(tried.begin(), tried.end(), 0u);
        EXPECT_EQ(OpenedIds(), tried);
        if (c.lastTried >= 0x20) {
            EXPECT_THAT(entries, ElementsAre(ScannedProcess{0x20, "C:\\at-limit.exe"}));
        } else {
            EXPECT_THAT(entries, IsEmpty());
        }
    }
}

// pid_max

TEST(HighestLinuxProcessId, IsOneBelowPidMaxOrTheKernelLimit) {
    namespace fs = std::filesystem;
    // Our own process id in the name keeps test processes that run at the same time from using the
    // same file.
    const fs::path file =
        fs::temp_directory_path() / ("kova-pid-max-" + std::to_string(::getpid()));
    struct Case {
        const char* contents;  // nullptr: no file
        std::uint32_t highest;
    };
    // pid_max is itself not a valid id, hence one less: 32768 gives 32767. A file that is missing,
    // empty, unreadable as a number or zero gives 4194303; taking one from zero would not yield a
    // usable bound.
    const Case cases[] = {
        {"32768\n", 32767}, {"4194304\n", 4194303}, {"99999\n", 99998}, {nullptr, 4194303},
        {"", 4194303},      {"junk\n", 4194303},    {"0\n", 4194303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents ? c.contents : "(no file)");
        // Removed before each case, so the one without contents really finds no file instead of
        // what the previous case wrote.
        fs::remove(file);
        if (c.contents) {
            std::ofstream(file) << c.contents;
        }
        EXPECT_EQ(HighestLinuxProcessId(file.string()), c.highest);
    }
    fs::remove(file);
}

// The real system

TEST(ProcessListOnLinux, BothListingsFindTheDemoTarget) {
    test::DemoProcess demo;
    ASSERT_NE(demo.pid(), 0) << demo.error();
    const auto pid = static_cast<std::uint32_t>(demo.pid());
    LinuxProcessApi api;

    const std::vector<ProcessEntry> listed = ListProcessesBySnapshot(api);
    const ProcessEntry named{pid, "kova-demo-target"};
    // Stops here if the target is not listed, under its file name, by the snapshot.
    ASSERT_NE(std::find(listed.begin(), listed.end(), named), listed.end());

    // The demo target keeps no drive path at the probed addresses.
    const std::vector<ScannedProcess> scanned =
        ListProcessesByScan(api, Space32(api), pid, HighestLinuxProcessId());
    // The scan ends at the target's own id and goes upwards, so the target must be the last entry,
    // whatever other processes come before it. It opens but has no name.
    ASSERT_FALSE(scanned.empty());
    EXPECT_EQ(scanned.back(), (ScannedProcess{pid, std::nullopt}));
}

}  // namespace
}  // namespace kova::target

namespace kova::target {
namespace {

TEST(ListProcessesByScanLive, TriesOnlyTheLiveIdsUpToTheBound) {
    SimulatedProcessApi api;
    for (std::uint32_t pid : {5u, 9u, 0x30u}) {
        api.AddProcess(pid, "p");
    }
    // Not the same set as the processes added above: 0 and 7 are in the list but do not open, and
    // 0x30 exists but lies above the maximum of 0x20. Ids outside the list, such as 1, must not be
    // tried at all.
    const std::vector<std::uint32_t> live = {0, 5, 7, 9, 0x30};
    api.ClearCallLog();
    const auto entries = ListProcessesByScan(api, Space32(api), 0x20, kAnyProcess, &live);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].pid, 5u);
    EXPECT_EQ(entries[1].pid, 9u);
    std::size_t opens = 0;
    for (const std::string& line : api.CallLog()) {
        // Adds 1 for a line that begins with the call's name, as a true comparison counts as 1.
        opens += line.rfind("OpenProcess", 0) == 0;
    }
    EXPECT_EQ(opens, 4u) << "ids 0, 5, 7 and 9; 0x30 lies above the maximum";
}

TEST(LiveLinuxProcessIds, ListsThisProcessAmongAscendingIds) {
    const auto ids = LiveLinuxProcessIds();
    // The order matters for the next check too, since binary_search gives a meaningful answer only
    // on a sorted list.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), static_cast<std::uint32_t>(getpid())));
}

}  // namespace
}  // namespace kova::target
