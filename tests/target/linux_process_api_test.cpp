// What only the Linux backend has: /proc as its source, zombies, real
// scheduling, and the demo target as a program.
#include "target/linux_process_api.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "target/scoped_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/target/leaderless_layout.h"
#include "tests/target/leaderless_process.h"
#include "tools/demo_layout.h"

namespace kova::target {
namespace {

namespace fs = std::filesystem;

std::vector<ProcessEntry> Walk(LinuxProcessApi& api) {
    return api.ProcessSnapshot().value_or(std::vector<ProcessEntry>{});
}

// A name as the process list shows it: in the code page, at most 259 bytes.
std::string Listed(const ProcessEntry& entry, const CodePage& codePage) {
    return codePage.FromUtf8(entry.name, 259);
}

// A stand-in for /proc in a temporary directory.
class FakeProcRoot {
  public:
    FakeProcRoot() {
        std::string pattern = (fs::temp_directory_path() / "kova-proc-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~FakeProcRoot() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const std::string& path() const { return root_; }

    void Write(const std::string& relative, const std::string& contents) {
        const fs::path file = fs::path(root_) / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << contents;
    }
    void Link(const std::string& relative, const std::string& target) {
        const fs::path link = fs::path(root_) / relative;
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
    }
    void Directory(const std::string& relative) {
        fs::create_directories(fs::path(root_) / relative);
    }

  private:
    std::string root_;
};

TEST(LinuxProcessApi, ZombieDoesNotOpen) {
    const test::UnreapedChild zombie;
    ASSERT_GT(zombie.pid(), 0);
    const pid_t child = zombie.pid();
    ASSERT_TRUE(fs::exists("/proc/" + std::to_string(child) + "/mem"));

    LinuxProcessApi api;
    const AddressSpace space(ViewWidth::Bits32, api.ApplicationAddressBounds(ViewWidth::Bits32));
    EXPECT_EQ(api.OpenProcess(kAccessRead, static_cast<std::uint32_t>(child), space), kNoHandle);
    EXPECT_EQ(api.OpenProcess(kAccessAll, static_cast<std::uint32_t>(child), space), kNoHandle);
}

// A handle kept open (the holds keep theirs) goes by the protections it
// read first until it is told to look again: then a page made read-only is
// no longer written, nor one made inaccessible read, and the reverse.
TEST(LinuxProcessApi, AKeptHandleFindsChangedProtectionsAfterARefresh) {
    void* mapped =
        ::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* page = static_cast<std::uint8_t*>(mapped);
    const auto address = reinterpret_cast<Address>(page);
    LinuxProcessApi api;
    const AddressSpace space(ViewWidth::Bits64, api.ApplicationAddressBounds(ViewWidth::Bits64));
    const ScopedHandle handle(api, api.OpenProcess(kAccessAll, ::getpid(), space));
    ASSERT_TRUE(handle);
    const std::uint8_t one[1] = {1};
    const std::uint8_t two[1] = {2};
    std::uint8_t read[1] = {};
    ASSERT_EQ(api.WriteProcessMemory(handle.get(), address, one), 1u);
    ASSERT_EQ(api.ReadProcessMemory(handle.get(), address, read), 1u);
    EXPECT_EQ(page[0], 1);

    ASSERT_EQ(::mprotect(mapped, 0x1000, PROT_READ), 0);
    api.RefreshRegions(handle.get());
    EXPECT_EQ(api.WriteProcessMemory(handle.get(), address, two), 0u);
    EXPECT_EQ(page[0], 1);
    EXPECT_EQ(api.ReadProcessMemory(handle.get(), address, read), 1u);

    ASSERT_EQ(::mprotect(mapped, 0x1000, PROT_NONE), 0);
    api.RefreshRegions(handle.get());
    EXPECT_EQ(api.ReadProcessMemory(handle.get(), address, read), 0u);

    ASSERT_EQ(::mprotect(mapped, 0x1000, PROT_READ | PROT_WRITE), 0);
    api.RefreshRegions(handle.get());
    EXPECT_EQ(api.WriteProcessMemory(handle.get(), address, two), 1u);
    EXPECT_EQ(page[0], 2);
    api.RefreshRegions(kNoHandle);  // nothing to forget
    ::munmap(mapped, 0x1000);
}

TEST(LinuxProcessApi, SnapshotNamesComeFromTheExecutableOrTheCommandName) {
    FakeProcRoot proc;
    // Ordered by number, not by text: 7 before 20 before 300.
    proc.Write("300/stat", "300 (a) b) S 20 300 300 0 -1 0 0 0 0 0 0 0 0 0 20 0 5 0\n");
    proc.Link("300/exe", "/opt/spiele/Café.exe");
    proc.Write("300/comm", "Café.exe\n");
    proc.Write("20/comm", "kworker/0:1\n");
    proc.Link("20/exe", "/usr/bin/replaced (deleted)");
    proc.Write("7/comm", "worker\n");
    proc.Directory("55");  // ended while the list was taken
    proc.Directory("self");
    proc.Write("sys/vm/mmap_min_addr", "4096\n");

    const CodePage codePage("CP1252");
    LinuxProcessApi api(proc.path());
    EXPECT_TRUE(api.HasProcessSnapshot());
    const std::vector<ProcessEntry> entries = Walk(api);
    ASSERT_EQ(entries.size(), 4u);
    const struct {
        std::uint32_t pid;
        std::string name;
    } expected[] = {
        {7, "worker"},
        {20, "replaced"},
        {55, ""},
        {300, "Caf\xE9.exe"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].pid);
        EXPECT_EQ(entries[i].pid, expected[i].pid);
        EXPECT_EQ(Listed(entries[i], codePage), expected[i].name);
    }
}

// A kernel thread has no memory of its own: the list leaves it out, by the
// flag the kernel sets in its stat line, whatever its name says. A process
// whose stat cannot be read is listed as before.
TEST(LinuxProcessApi, SnapshotLeavesOutTheKernelsThreads) {
    FakeProcRoot proc;
    // Flags 0x208040 carry PF_KTHREAD (0x200000); 0x400100 does not.
    proc.Write("2/stat", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 1 0 0 20 0 1 0 27 0\n");
    proc.Write("2/comm", "kthreadd\n");
    proc.Write("9/stat", "9 (kworker/0:1-events) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0\n");
    proc.Write("9/comm", "kworker/0:1-events\n");
    proc.Write("40/stat", "40 (a (kworker) 7) S 1 40 40 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0\n");
    proc.Write("40/comm", "a (kworker) 7\n");
    proc.Write("41/comm", "nostat\n");
    proc.Write("sys/vm/mmap_min_addr", "4096\n");

    LinuxProcessApi api(proc.path());
    std::vector<ProcessId> listed;
    for (const ProcessEntry& entry : Walk(api)) {
        listed.push_back(entry.pid);
    }
    EXPECT_EQ(listed, (std::vector<ProcessId>{40, 41}));
}

// Under Wine every Windows program's executable is the loader, so the list
// names it by the program: Wine leaves the program's path first on the
// command line, after the loader's own while it starts. Anything else keeps
// the executable's name, and so does a loader whose command line gives none.
TEST(LinuxProcessApi, SnapshotNamesWindowsProgramsUnderWineByTheirOwnFile) {
    using namespace std::string_literals;
    const CodePage cp1252("CP1252");
    const CodePage cp932("CP932");
    const std::optional<std::string> noFile;
    const struct {
        const char* what;
        std::string exe;                     // empty: the link cannot be read
        std::optional<std::string> cmdline;  // none: no such file
        const CodePage& codePage;
        std::string expected;
    } cases[] = {
        {"Unix path", "/usr/lib/wine/wine64", "/home/anna/Spiele/Solitaire.exe\0\0\0\0"s, cp1252,
         "Solitaire.exe"},
        {"DOS path and arguments", "/usr/bin/wine", "C:\\Tools\\tool.exe\0-x\0C:\\other.exe\0"s,
         cp1252, "tool.exe"},
        {"wine-preloader", "/usr/lib/wine/wine-preloader", "C:\\windows\\system32\\services.exe\0"s,
         cp1252, "services.exe"},
        {"wine64-preloader", "/opt/wine/bin/wine64-preloader", "D:\\setup.exe\0"s, cp1252,
         "setup.exe"},
        {"both separators", "/usr/lib/wine/wine64", "Z:\\tmp/kova\\sub/prog.exe\0"s, cp1252,
         "prog.exe"},
        {"relative path", "/usr/lib/wine/wine", "hello.exe\0x\0"s, cp1252, "hello.exe"},
        {"starting: loader first", "/usr/lib/wine/wine64",
         "/usr/lib/wine/wine64\0/tmp/hello.exe\0arg\0"s, cp1252, "hello.exe"},
        {"starting: preloader and loader first", "/usr/bin/wine64-preloader",
         "/usr/bin/wine64-preloader\0/usr/bin/wine64\0C:\\a.exe\0"s, cp1252, "a.exe"},
        {"loader replaced on disk", "/usr/lib/wine/wine64 (deleted)", "C:\\a\\b.exe\0"s, cp1252,
         "b.exe"},
        {"empty command line", "/usr/lib/wine/wine64", ""s, cp1252, "wine64"},
        {"no command line", "/usr/lib/wine/wine64", noFile, cp1252, "wine64"},
        {"command line of zeros", "/usr/lib/wine/wine64", "\0\0\0"s, cp1252, "wine64"},
        {"only the loader", "/usr/lib/wine/wine", "/usr/lib/wine/wine\0"s, cp1252, "wine"},
        {"path ending in a separator", "/usr/lib/wine/wine64", "C:\\games\\\0x.exe\0"s, cp1252,
         "wine64"},
        {"not a loader", "/usr/bin/python3", "python3\0C:\\tools\\tool.exe\0"s, cp1252, "python3"},
        {"Wine's server", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver64\0-p0\0"s,
         cp1252, "wineserver64"},
        {"a loader's name inside another", "/usr/local/bin/wine64-helper",
         "wine64-helper\0C:\\x.exe\0"s, cp1252, "wine64-helper"},
        {"executable unreadable", "", "C:\\games\\program.exe\0"s, cp1252, "from-comm"},
        {"accented", "/usr/lib/wine/wine64", "C:\\Spiele\\Café.exe\0"s, cp1252, "Caf\xE9.exe"},
        {"outside the code page", "/usr/lib/wine/wine64", "C:\\日本\\日本.exe\0"s, cp1252,
         "??.exe"},
        {"double-byte", "/usr/lib/wine/wine64", "/home/a/ゲーム.exe\0"s, cp932,
         "\x83\x51\x81\x5B\x83\x80.exe"},
        {"long", "/usr/lib/wine/wine64", "C:\\" + std::string(300, 'a') + "\0"s, cp1252,
         std::string(259, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcRoot proc;
        proc.Write("100/stat", "100 (x) S 1 100 100 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0\n");
        proc.Write("100/comm", "from-comm\n");
        if (!c.exe.empty()) {
            proc.Link("100/exe", c.exe);
        }
        if (c.cmdline) {
            proc.Write("100/cmdline", *c.cmdline);
        }
        LinuxProcessApi api(proc.path());
        const std::vector<ProcessEntry> entries = Walk(api);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(Listed(entries[0], c.codePage), c.expected);
    }
}

// Once the main thread has ended, the process folder's exe cannot be read
// and its cmdline is empty; a running thread's folder under task/ has
// both. The main thread's own entry there is as empty as the folder.
TEST(LinuxProcessApi, SnapshotNamesAProcessWhoseMainThreadEndedFromARunningThread) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // under 100/task/
        std::vector<std::pair<std::string, std::string>> files;  // under 100/task/
        std::string expected;
    } cases[] = {
        {"executable",
         {{"101/exe", "/opt/kova/a-name-longer-than-comm"}},
         {},
         "a-name-longer-than-comm"},
        {"Wine",
         {{"101/exe", "/usr/lib/wine/wine64"}},
         {{"101/cmdline", "C:\\games\\prog.exe\0"s}},
         "prog.exe"},
        {"first thread gone", {{"102/exe", "/usr/bin/second"}}, {{"101/comm", "x\n"}}, "second"},
        {"no running thread", {}, {{"101/comm", "x\n"}}, "from-comm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcRoot proc;
        proc.Write("100/comm", "from-comm\n");
        proc.Write("100/cmdline", "");
        proc.Directory("100/task/100");
        for (const auto& [path, target] : c.links) {
            proc.Link("100/task/" + path, target);
        }
        for (const auto& [path, contents] : c.files) {
            proc.Write("100/task/" + path, contents);
        }
        LinuxProcessApi api(proc.path());
        const std::vector<ProcessEntry> entries = Walk(api);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, c.expected);
    }
}

TEST(LinuxProcessApi, SnapshotOfTheRealSystemListsTheTargetAndItself) {
    test::DemoProcess demo;
    ASSERT_NE(demo.pid(), 0) << demo.error();
    LinuxProcessApi api;
    bool sawTarget = false;
    bool sawSelf = false;
    for (const ProcessEntry& entry : Walk(api)) {
        if (entry.pid == static_cast<std::uint32_t>(demo.pid())) {
            sawTarget = true;
            EXPECT_EQ(entry.name, "kova-demo-target");
        }
        if (entry.pid == static_cast<std::uint32_t>(::getpid())) {
            sawSelf = true;
            EXPECT_EQ(entry.name, fs::read_symlink("/proc/self/exe").filename().string());
        }
    }
    EXPECT_TRUE(sawTarget);
    EXPECT_TRUE(sawSelf);
}

TEST(LinuxProcessApi, SnapshotOfTheRealSystemLeavesOutTheKernelsThreads) {
    // kthreadd is pid 2 wherever the kernel's threads are visible at all.
    const std::vector<std::uint8_t> bytes = test::ReadFile("/proc/2/stat");
    if (std::string(bytes.begin(), bytes.end()).find("(kthreadd)") == std::string::npos) {
        GTEST_SKIP() << "no kernel threads visible here";
    }
    LinuxProcessApi api;
    for (const ProcessEntry& entry : Walk(api)) {
        EXPECT_NE(entry.pid, 2u) << entry.name;
    }
}

TEST(LinuxProcessApi, AddressBoundsFollowMmapMinAddr) {
    const struct {
        const char* contents;  // nullptr: no such file
        std::uint32_t lowest;
    } cases[] = {
        {"65536\n", 0x10000}, {"4096\n", 0x1000},  {"0\n", 0x1000},
        {"5000\n", 0x2000},   {"junk\n", 0x10000}, {nullptr, 0x10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents ? c.contents : "missing");
        FakeProcRoot proc;
        if (c.contents != nullptr) {
            proc.Write("sys/vm/mmap_min_addr", c.contents);
        }
        LinuxProcessApi api(proc.path());
        const AddressBounds bounds = api.ApplicationAddressBounds(ViewWidth::Bits32);
        EXPECT_EQ(bounds.lowest, c.lowest);
        EXPECT_EQ(bounds.highest, 0xFFFFDFFFu);
    }

    std::ifstream real("/proc/sys/vm/mmap_min_addr");
    std::uint64_t lowest = 0;
    ASSERT_TRUE(real >> lowest);
    LinuxProcessApi api;
    EXPECT_EQ(api.ApplicationAddressBounds(ViewWidth::Bits32).lowest,
              std::max<std::uint64_t>((lowest + 0xFFF) & ~0xFFFu, 0x1000));
}

// The read system calls this process has made (syscr of /proc/self/io);
// none where the kernel does not count them.
std::optional<std::uint64_t> ReadCalls() {
    std::ifstream io("/proc/self/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value) {
        if (field == "syscr:") {
            return value;
        }
    }
    return std::nullopt;
}

// Many pieces cost a process_vm_readv call for each IOV_MAX of them, and
// no read of the memory file, whether they come in order (and share the
// kernel's elements) or shuffled (mostly one an element): with the
// process's main thread running and with it ended, when the reads go by a
// thread's id.
TEST(LinuxProcessApi, ScatteredReadsGoByIdInBatches) {
    using leaderless::BulkByte;
    using leaderless::kBulkArea;
    constexpr std::uint32_t kPieces = 10000;
    constexpr std::uint32_t kStride = 12;  // 4 bytes read, 8 left between pieces
    static_assert(kPieces * kStride <= leaderless::kBulkSize);
    std::vector<ReadPiece> inOrder;
    for (std::uint32_t k = 0; k < kPieces; ++k) {
        inOrder.push_back({kBulkArea + std::uint64_t{k} * kStride, 4});
    }
    std::vector<ReadPiece> shuffled = inOrder;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));

    using MainThread = test::LeaderlessProcess::MainThread;
    const struct {
        MainThread main;
        const std::vector<ReadPiece>& pieces;
        const char* what;
    } cases[] = {
        {MainThread::Stays, inOrder, "main thread runs, in order"},
        {MainThread::Stays, shuffled, "main thread runs, shuffled"},
        {MainThread::Ends, inOrder, "main thread ended, in order"},
        {MainThread::Ends, shuffled, "main thread ended, shuffled"},
    };
    for (const auto& [main, pieces, what] : cases) {
        SCOPED_TRACE(what);
        test::LeaderlessProcess target(main);
        ASSERT_NE(target.pid(), 0) << target.error();
        LinuxProcessApi api;
        const ScopedHandle handle(api,
                                  api.OpenProcess(kAccessRead, static_cast<ProcessId>(target.pid()),
                                                  ViewSpace(api, ViewWidth::Bits32)));
        ASSERT_TRUE(handle);
        // The mappings are read once, before counting.
        ASSERT_TRUE(api.VirtualQueryEx(handle.get(), kBulkArea).has_value());

        std::vector<std::uint8_t> bytes(4 * kPieces);
        std::vector<std::uint8_t> whole(kPieces);
        const std::uint64_t callsBefore = api.ReadsById();
        const std::optional<std::uint64_t> readsBefore = ReadCalls();
        ASSERT_EQ(api.ReadScattered(handle.get(), pieces, bytes, whole), kPieces);
        const std::optional<std::uint64_t> readsAfter = ReadCalls();
        const std::uint64_t calls = api.ReadsById() - callsBefore;

        EXPECT_GE(calls, (kPieces + IOV_MAX - 1) / IOV_MAX);
        EXPECT_LE(calls, (kPieces + IOV_MAX - 1) / IOV_MAX + 2);
        if (readsBefore && readsAfter) {
            // The two reads of /proc/self/io itself, and slack; never one a piece.
            EXPECT_LT(*readsAfter - *readsBefore, 50u);
        }
        EXPECT_EQ(std::count(whole.begin(), whole.end(), 1), kPieces);
        for (std::uint32_t k = 0; k < kPieces; ++k) {
            const std::uint64_t offset = pieces[k].address - kBulkArea;
            for (std::uint32_t i = 0; i < 4; ++i) {
                ASSERT_EQ(bytes[4 * k + i], BulkByte(offset + i)) << "piece " << k;
            }
        }
    }
}

// The bytes of a child's three pages around its no-access one.
std::uint8_t GuardedByte(std::size_t offset) {
    return static_cast<std::uint8_t>(offset * 13 + offset / 0x1000 + 1);
}

// A child's pages on both sides of a page it cannot read, as the handle
// found them: pieces near each other across that page each get an element
// of their own, so each comes back whole, and only those in the page fail.
TEST(LinuxProcessApi, ScatteredReadsOfAChildShareNoElementAcrossAPageItCannotRead) {
    constexpr std::size_t kPage = 0x1000;
    const test::ForkedChild child([] { return test::MapAroundANoAccessPage(GuardedByte); });
    ASSERT_NE(child.pid(), 0);
    const Address base = child.address();
    LinuxProcessApi api;
    const ScopedHandle handle(api, api.OpenProcess(kAccessRead, static_cast<ProcessId>(child.pid()),
                                                   ViewSpace(api, ViewWidth::Bits64)));
    ASSERT_TRUE(handle);
    const struct {
        std::size_t offset;
        std::uint32_t count;
        bool whole;
    } cases[] = {
        {0x10, 4, true},
        {kPage - 8, 8, true},         // ends where the page it cannot read starts
        {2 * kPage, 8, true},         // starts where it ends
        {2 * kPage + 0x40, 4, true},  // close to the one before, shares its element
        {kPage - 0x200, 4, true},     // a new element: it lies below the last
        {kPage - 4, 4, true},
        {kPage + 0x800, 4, false},  // in that page
        {2 * kPage + 0x10, 8, true},
        {kPage - 2, 4, false},  // runs into it
        {2 * kPage + 0xF00, 0x100, true},
        {kPage - 0x100, 0x100, true},
        {3 * kPage - 0x10, 0x10, true},
    };
    std::vector<ReadPiece> pieces;
    std::size_t total = 0;
    for (const auto& c : cases) {
        pieces.push_back({base + c.offset, c.count});
        total += c.count;
    }
    std::vector<std::uint8_t> bytes(total, 0xCD);
    std::vector<std::uint8_t> whole(pieces.size(), 0xEE);
    EXPECT_EQ(api.ReadScattered(handle.get(), pieces, bytes, whole),
              static_cast<std::size_t>(std::count_if(std::begin(cases), std::end(cases),
                                                     [](const auto& c) { return c.whole; })));
    std::size_t to = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(whole[k], cases[k].whole ? 1 : 0);
        if (cases[k].whole) {
            for (std::uint32_t i = 0; i < cases[k].count; ++i) {
                ASSERT_EQ(bytes[to + i], GuardedByte(cases[k].offset + i)) << "byte " << i;
            }
        }
        to += cases[k].count;
    }
}

// Pages of this very process, protected after a handle has read its
// mappings: the kernel stops in the first piece it cannot read, and the
// read goes on by id from the piece after it, one call each time, also
// where it stopped in an element that pieces close together share.
TEST(LinuxProcessApi, ScatteredReadsGoOnPastPiecesTheKernelCannotRead) {
    constexpr std::size_t kPage = 0x1000;
    void* mapped =
        ::mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* const base = static_cast<std::uint8_t*>(mapped);
    for (std::size_t i = 0; i < 4 * kPage; ++i) {
        base[i] = static_cast<std::uint8_t>(i * 7 + i / kPage);
    }
    const auto at = [&](std::size_t offset) { return reinterpret_cast<Address>(base + offset); };

    LinuxProcessApi api;
    const ScopedHandle handle(api, api.OpenProcess(kAccessRead, static_cast<ProcessId>(::getpid()),
                                                   ViewSpace(api, ViewWidth::Bits64)));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(api.VirtualQueryEx(handle.get(), at(0)).has_value());
    ASSERT_EQ(::mprotect(base + kPage, 2 * kPage, PROT_NONE), 0);

    const struct {
        std::size_t offset;
        std::uint32_t count;
        bool whole;
    } cases[] = {
        {0x10, 4, true},
        {0x20, 8, true},
        {kPage + 0x10, 4, false},  // a call stops here
        {kPage - 2, 4, false},     // moves its first two bytes and stops
        {3 * kPage + 0x30, 4, true},
        {2 * kPage + 8, 8, false},
        {3 * kPage + 0x40, 4, true},
        {kPage - 0x100, 4, true},
        {kPage + 0x20, 4, false},  // close enough to share the piece before's element
        {kPage - 0x80, 4, true},   // inside that element, before where it stopped
        {0x30, 4, true},
    };
    std::vector<ReadPiece> pieces;
    for (const auto& c : cases) {
        pieces.push_back({at(c.offset), c.count});
    }
    std::vector<std::uint8_t> bytes(52, 0xCD);
    std::vector<std::uint8_t> whole(pieces.size(), 0xEE);
    const std::uint64_t callsBefore = api.ReadsById();
    EXPECT_EQ(api.ReadScattered(handle.get(), pieces, bytes, whole), 7u);
    // One call up to each piece it stops in, one for the rest.
    EXPECT_EQ(api.ReadsById() - callsBefore, 5u);
    std::size_t to = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(whole[k], cases[k].whole ? 1 : 0);
        if (cases[k].whole) {
            EXPECT_EQ(std::memcmp(&bytes[to], base + cases[k].offset, cases[k].count), 0);
        }
        to += cases[k].count;
    }
    ::munmap(mapped, 4 * kPage);
}

class LinuxPriority : public testing::Test {
  protected:
    void TearDown() override { api_.SetPriorityClass(NORMAL_PRIORITY_CLASS); }

    LinuxProcessApi api_;
};

TEST_F(LinuxPriority, ClassesBecomePolicyAndNiceOfTheOwnThreads) {
    const struct {
        std::uint32_t priorityClass;
        int policy;
        int nice;  // checked under SCHED_OTHER only
    } cases[] = {
        {IDLE_PRIORITY_CLASS, SCHED_IDLE, 0},    {NORMAL_PRIORITY_CLASS, SCHED_OTHER, 0},
        {HIGH_PRIORITY_CLASS, SCHED_OTHER, -10}, {REALTIME_PRIORITY_CLASS, SCHED_OTHER, -20},
        {IDLE_PRIORITY_CLASS, SCHED_IDLE, 0},    {NORMAL_PRIORITY_CLASS, SCHED_OTHER, 0},
    };
    const bool privileged = ::geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priorityClass);
        const bool applied = api_.SetPriorityClass(c.priorityClass);
        if (!applied && !privileged && c.priorityClass != NORMAL_PRIORITY_CLASS) {
            // Raising priority, and idle that could not be left again, need
            // CAP_SYS_NICE; a refusal changes nothing.
            EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
            EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 0);
            continue;
        }
        ASSERT_TRUE(applied);
        EXPECT_EQ(::sched_getscheduler(0), c.policy);
        if (c.policy == SCHED_OTHER) {
            errno = 0;
            EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), c.nice);
        }
    }
}

TEST(DemoTarget, EndsCleanlyOnSigtermAndOnEndOfInput) {
    {
        test::DemoProcess demo;
        ASSERT_NE(demo.pid(), 0) << demo.error();
        const std::optional<int> status = demo.Stop();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    {
        test::DemoProcess demo;
        ASSERT_NE(demo.pid(), 0) << demo.error();
        demo.CloseStdin();
        const std::optional<int> status = demo.WaitForExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

}  // namespace
}  // namespace kova::target
