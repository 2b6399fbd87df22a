// One set of expectations for every backend of the process-access interface,
// in each of the two views: the Linux one against a live kova-demo-target,
// also reading through the memory file alone as it does with the access
// service's descriptors, and against a process with the same pages whose
// main thread has ended; the simulated one against a process built with the
// same pages.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/simulated_process_api.h"
#include "tests/target/leaderless_process.h"
#include "tools/demo_layout.h"

namespace kova::target {
namespace {

using namespace kova::demo;

// The 32-bit view's highest application address, and its last row.
constexpr std::uint32_t kMaxAppAddress = 0xFFFFDFFF;
// Sixteen bytes short of 4 GiB, inside the top mapping, which runs on past 4 GiB. A 32-byte read
// from here therefore gives 16 bytes in the 32-bit view and all 32 in the 64-bit one.
constexpr std::uint32_t kTopOfSpace = 0xFFFFFFF0;
constexpr Address k4GiB = 0x100000000;

// What a test needs from a backend beyond ProcessApi itself: a target to open, a dead process, a
// way to end the target, and a count of resources to check for leaks. Api() returns a reference
// into the backend, so it must not outlive it.
class Backend {
  public:
    // The fixture deletes backends through a pointer to this base, so the destructor has to be
    // virtual for the children and handles of the derived class to be released.
    virtual ~Backend() = default;
    virtual ProcessApi& Api() = 0;
    // A process holding the demo layout.
    virtual ProcessId TargetPid() = 0;
    // The name the process list gives it.
    virtual std::string TargetName() { return "kova-demo-target"; }
    // A process that has exited.
    virtual std::uint32_t ExitedPid() = 0;
    // Makes the target exit.
    virtual void EndTarget() = 0;
    // What the backend holds open on the test's behalf (descriptors, handles).
    virtual std::size_t OpenResources() = 0;
    // How many of those one open handle holds.
    virtual std::size_t ResourcesOfAHandle() = 0;
};

// Runs the tests against a real child process. The constructor fills exactly one of demo_ and
// leaderless_, and the other methods go by whether leaderless_ holds a value.
class LinuxBackend : public Backend {
  public:
    enum class Target {
        Demo,
        DemoThroughMemoryFile,  // no read by process id
        MainThreadEnded,        // a process with the demo pages whose main thread has ended
    };

    explicit LinuxBackend(Target target = Target::Demo) {
        if (target == Target::MainThreadEnded) {
            leaderless_.emplace();
        } else {
            demo_.emplace();
        }
        // Leaves reads by process id on for Demo and MainThreadEnded and turns them off for
        // DemoThroughMemoryFile, which otherwise starts the same child as Demo.
        api_.SetBulkReadsById(target != Target::DemoThroughMemoryFile);
    }
    ProcessApi& Api() override { return api_; }
    // SetUp takes a pid of 0 as the sign that the child did not start, and then reports
    // StartError().
    ProcessId TargetPid() override { return static_cast<std::uint32_t>(Target().pid()); }
    std::string TargetName() override {
        return leaderless_ ? "kova-leaderless-target" : "kova-demo-target";
    }
    std::uint32_t ExitedPid() override { return static_cast<std::uint32_t>(exited_); }
    void EndTarget() override { Target().Stop(); }
    // Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir
    // itself holds: with 5 descriptors open the result is 8. The surplus of three is the same on
    // each call, so compare two results and don't read one as an exact count.
    std::size_t OpenResources() override {
        std::size_t count = 0;
        if (DIR* fds = ::opendir("/proc/self/fd")) {
            while (::readdir(fds) != nullptr) {
                ++count;
            }
            ::closedir(fds);
        }
        return count;
    }
    // The process's memory file, its map file, and its /proc folder, which
    // tells after a read by process id that the id still named it; with the
    // main thread ended, also the folder of the thread whose files serve it.
    std::size_t ResourcesOfAHandle() override { return leaderless_ ? 4 : 3; }
    const std::string& StartError() { return Target().error(); }

  private:
    // Inside the class the plain name Target means this method, while Target:: still finds the
    // enumeration, because a name before :: is looked up among types and namespaces. The cast to
    // the shared base gives both arms of the conditional one type, as the two child classes do not
    // convert to each other.
    test::ChildProcess& Target() {
        return leaderless_ ? static_cast<test::ChildProcess&>(*leaderless_) : *demo_;
    }

    // Declared before the children, so it is destroyed after them.
    LinuxProcessApi api_;
    std::optional<test::DemoProcess> demo_;
    std::optional<test::LeaderlessProcess> leaderless_;
    // Initialised before the constructor's body runs, so this pid is obtained before the target is
    // started.
    pid_t exited_ = test::ReapedChildPid();
};

// Fills a buffer by calling byteOf with each offset from 0. The size is 64 bits wide because the
// top mapping's length comes from 64-bit addresses, but the offset counts in 32 bits, so size must
// stay below 2^32 for the loop to end.
std::vector<std::uint8_t> Bytes(std::uint64_t size, std::uint8_t (*byteOf)(std::uint32_t)) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = byteOf(i);
    }
    return bytes;
}

// One high page's bytes, from offset within the three.
std::vector<std::uint8_t> HighBytes(std::uint32_t offset) {
    std::vector<std::uint8_t> bytes(kPageSize);
    for (std::uint32_t i = 0; i < kPageSize; ++i) {
        // The pattern runs on across the three high pages instead of starting afresh on each. Page
        // two is built with offset kPageSize, so its first byte is HighByte(kPageSize), the value
        // ExpectedByte works out from the distance to kHighPage.
        bytes[i] = HighByte(offset + i);
    }
    return bytes;
}

// Builds the demo layout in memory, so the same expectations hold without a child process. Its
// regions must match the pages and protections the live target has, and a page added to one has to
// be added to the other.
class SimulatedBackend : public Backend {
  public:
    static constexpr std::uint32_t kPid = 4242;
    static constexpr std::uint32_t kExitedPid = 4243;

    SimulatedBackend() {
        // AddRegion returns the process, which lets the calls chain. The no-access pages get real
        // contents although no read may deliver them, and the unmapped pages are simply left out,
        // so that they lie in gaps between regions.
        api_.AddProcess(kPid, "kova-demo-target")
            // Readable memory at 0, so a read that wrapped past FFFFFFFF would show.
            .AddRegion(0, kPageSize, PAGE_READONLY, MEM_COMMIT, 0x77)
            .AddRegion(kReadOnlyPage, kPageSize, PAGE_READONLY, MEM_COMMIT,
                       Bytes(kPageSize, ReadOnlyByte))
            .AddRegion(kReadWritePage, kPageSize, PAGE_READWRITE, MEM_COMMIT,
                       Bytes(kPageSize, ReadWriteByte))
            .AddRegion(kNoAccessPage, kPageSize, PAGE_NOACCESS, MEM_COMMIT,
                       Bytes(kPageSize, NoAccessByte))
            .AddRegion(kTopMapping, kTopMappingEnd - kTopMapping, PAGE_READWRITE, MEM_COMMIT,
                       Bytes(kTopMappingEnd - kTopMapping, TopByte))
            .AddRegion(kHighPage, kPageSize, PAGE_READWRITE, MEM_COMMIT, HighBytes(0))
            .AddRegion(kHighReadOnlyPage, kPageSize, PAGE_READONLY, MEM_COMMIT,
                       HighBytes(kPageSize))
            .AddRegion(kHighNoAccessPage, kPageSize, PAGE_NOACCESS, MEM_COMMIT,
                       HighBytes(2 * kPageSize));
        api_.AddProcess(kExitedPid, "gone");
        // Added first and then removed, so the tests meet a pid that did name a process and no
        // longer does, instead of one the system has not seen.
        api_.RemoveProcess(kExitedPid);
    }
    ProcessApi& Api() override { return api_; }
    ProcessId TargetPid() override { return kPid; }
    std::uint32_t ExitedPid() override { return kExitedPid; }
    // Handles hold a weak pointer to the process, so one that is open now stays in the table and
    // can still be closed, but leads to no process any more.
    void EndTarget() override { api_.RemoveProcess(kPid); }
    std::size_t OpenResources() override { return api_.OpenHandleCount(); }
    // The simulation counts handles themselves where the Linux backend counts descriptors, hence
    // one for each open handle.
    std::size_t ResourcesOfAHandle() override { return 1; }

  private:
    SimulatedProcessApi api_;
};

// Holds a maker and not a backend, so each test builds its own in SetUp. Tests that write to the
// target or end it thus leave nothing behind for the next one. The name becomes part of the test's
// name, where GoogleTest takes letters, digits and underscores.
struct BackendKind {
    const char* name;
    std::function<std::unique_ptr<Backend>()> make;
};

void PrintTo(const BackendKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The demo layout's bytes by address, for the pages a test may read.
std::uint8_t ExpectedByte(std::uint64_t address) {
    // The ranges are tested from the highest address down, as each check has a lower bound alone:
    // with the order turned round, a high page would be taken for part of the top mapping. At 4
    // GiB the first test fails, the second holds, and the result is TopByte(k4GiB - kTopMapping).
    if (address >= kHighPage) {
        return HighByte(static_cast<std::uint32_t>(address - kHighPage));
    }
    if (address >= kTopMapping) {
        return TopByte(static_cast<std::uint32_t>(address - kTopMapping));
    }
    // What is left are single pages, told apart by their base: the address less its offset within
    // the page.
    const auto offset = static_cast<std::uint32_t>(address % kPageSize);
    switch (address - offset) {
        case kReadOnlyPage:
            return ReadOnlyByte(offset);
        case kReadWritePage:
            return ReadWriteByte(offset);
        // Unmapped addresses end up here too and get a value that means nothing, so callers ask
        // only about bytes that a read has delivered or should have delivered.
        default:
            return NoAccessByte(offset);
    }
}

// A half-open range in the read-write page. ExpectRead and ExpectScattered still count these bytes
// as delivered but leave their values unchecked.
bool IsCounterByte(std::uint64_t address) {
    return address >= kReadWritePage + kCounterOffset &&
           address < kReadWritePage + kCounterOffset + kCounterSize;
}

// Every backend in each view: a handle opened in a view's space reaches
// that space alone.
class ProcessApiConformance : public testing::TestWithParam<std::tuple<BackendKind, ViewWidth>> {
  protected:
    void SetUp() override {
        backend_ = std::get<BackendKind>(GetParam()).make();
        // The simulated backend has no child that could fail to start, so the check is for Linux
        // alone. A fatal failure in SetUp keeps GoogleTest from running the test's body, which
        // would otherwise work on pid 0.
        if (auto* onLinux = dynamic_cast<LinuxBackend*>(backend_.get())) {
            ASSERT_NE(onLinux->TargetPid(), 0u) << onLinux->StartError();
        }
    }

    ProcessApi& api() { return backend_->Api(); }
    bool Wide() const { return std::get<ViewWidth>(GetParam()) == ViewWidth::Bits64; }
    // The view's space, with the bounds the backend gives for it.
    AddressSpace Space() {
        // Takes the bounds from the backend under test and not from constants, since the top of
        // the address range may differ between backends. Tests that need the exact 32-bit limit
        // assert it themselves.
        const ViewWidth width = std::get<ViewWidth>(GetParam());
        return AddressSpace(width, api().ApplicationAddressBounds(width));
    }
    // What a case expects in the view under test.
    template <typename T>
    T InView(T narrow, T wide) const {
        // Both values must have the same type, as T is deduced from each of them.
        return Wide() ? wide : narrow;
    }
    HANDLE Open(std::uint32_t access) {
        return api().OpenProcess(access, backend_->TargetPid(), Space());
    }

    // Reads and checks the delivered bytes against the layout.
    void ExpectRead(HANDLE handle, Address address, std::uint32_t size,
                    std::uint32_t expectedCount) {
        // The CD filling makes a byte that was counted but not written show as a mismatch wherever
        // the layout holds another value. The assertions below leave this helper only, so a caller
        // looping over cases goes on with the next one.
        std::vector<std::uint8_t> buffer(size, 0xCD);
        ASSERT_EQ(api().ReadProcessMemory(handle, address, buffer), expectedCount);
        for (std::uint32_t i = 0; i < expectedCount; ++i) {
            // Added up in 64 bits, so a read that starts at FFFFFFFF goes on to 100000000 and does
            // not wrap round to 0.
            const std::uint64_t at = address + i;
            if (!IsCounterByte(at)) {
                ASSERT_EQ(buffer[i], ExpectedByte(at)) << std::hex << "at " << at;
            }
        }
    }

    std::unique_ptr<Backend> backend_;
};

TEST_P(ProcessApiConformance, ReadsDeliverTheBytesBeforeTheFirstUnreadableOne) {
    struct Case {
        const char* what;
        Address address;
        std::uint32_t size;
        std::uint32_t delivered32;  // in the 32-bit view, which ends at 4 GiB
        std::uint32_t delivered64;
    };
    // The count is the distance to the first byte that is unreadable or outside the view. Eight
    // bytes before the no-access page, a 16-byte read gives 8. From FFFFFFFF a page-sized read
    // gives 1 byte in the 32-bit view and the whole page in the wide one. A read that starts in
    // unmapped memory gives 0 even when readable memory follows 8 bytes later.
    const Case cases[] = {
        {"whole read-only page", kReadOnlyPage, kPageSize, kPageSize, kPageSize},
        {"whole read-write page", kReadWritePage, kPageSize, kPageSize, kPageSize},
        {"across two readable pages", kReadWritePage - 8, 16, 16, 16},
        {"from read-write into no-access", kNoAccessPage - 8, 16, 8, 8},
        {"two pages ending in no-access", kReadWritePage, 2 * kPageSize, kPageSize, kPageSize},
        {"no-access page", kNoAccessPage, 16, 0, 0},
        {"unmapped page", kUnmappedPage, 16, 0, 0},
        {"unmapped before readable", kReadOnlyPage - 8, 16, 0, 0},
        {"last bytes before 4 GiB", kTopOfSpace, 32, 16, 32},
        {"last byte before 4 GiB", 0xFFFFFFFF, kPageSize, 1, kPageSize},
        {"4 GiB itself", k4GiB, 16, 0, 16},
        {"the mapping's end above 4 GiB", kTopMappingEnd - 8, 16, 0, 8},
        {"high read-write page", kHighPage, kPageSize, 0, kPageSize},
        {"high read-write into read-only", kHighReadOnlyPage - 8, 16, 0, 16},
        {"high read-only into no-access", kHighNoAccessPage - 8, 16, 0, 8},
        {"high no-access page", kHighNoAccessPage, 16, 0, 0},
        {"high unmapped page", kHighUnmappedPage, 16, 0, 0},
    };
    const HANDLE handle = Open(kAccessRead);
    ASSERT_NE(handle, kNoHandle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRead(handle, c.address, c.size, InView(c.delivered32, c.delivered64));
    }
    EXPECT_TRUE(api().CloseHandle(handle));
}

// A piece of a scattered read and whether it is read whole in each view.
struct Piece {
    Address address;
    std::uint32_t count;
    bool whole32;  // in the 32-bit view, which ends at 4 GiB
    bool whole64;
};

// Pieces of 1 to 8 bytes all over the read-only and read-write pages, more
// than one system call takes (IOV_MAX, 1024, on Linux), some of them
// unreadable: first and last, on both sides of where a call's pieces end,
// and every 97th.
std::vector<Piece> ManyPieces(std::uint32_t count) {
    // Of two bytes or more, so that those from a readable page cross.
    const Address unreadable[] = {kNoAccessPage + 0x40, kNoAccessPage - 1, kUnmappedPage + 8,
                                  kReadOnlyPage - 1};
    std::vector<Piece> pieces;
    for (std::uint32_t k = 0; k < count; ++k) {
        // Indices 1023 and 1024, and 2047 and 2048, are the last piece of one batch of 1024 and
        // the first of the next. A backend that loses its place when it resumes after a failed
        // piece, or at a batch's end, gives wrong flags or bytes here.
        const bool bad = k == 0 || k == 1023 || k == 1024 || k == 2047 || k == 2048 ||
                         k + 1 == count || k % 97 == 0;
        // Bad pieces have 2 to 8 bytes, good ones 1 to 8. For k = 1023 the size is 2 + 1 = 3 and
        // the address is kReadOnlyPage - 1: one unmapped byte and two readable ones, so not whole.
        // With a single byte, kNoAccessPage - 1 would be readable and the piece wrongly marked
        // bad.
        const std::uint32_t size = bad ? 2 + k % 7 : 1 + k % 8;
        // Multiplying by 389 scatters the good pieces out of address order. The furthest start is
        // 2 * kPageSize - 9, so even 8 bytes from there stay inside the two adjoining readable
        // pages.
        const Address address =
            bad ? unreadable[k % 4] : kReadOnlyPage + (k * 389) % (2 * kPageSize - 8);
        // The same in both views, as all these addresses lie below 4 GiB.
        pieces.push_back({address, size, !bad, !bad});
    }
    return pieces;
}

// Reads the pieces in one scattered read and checks which are whole and the
// bytes of those that are.
void ExpectScattered(ProcessApi& api, HANDLE handle, const std::vector<Piece>& pieces, bool wide) {
    // Builds one request from the pieces, whose bytes are delivered back to back in the order
    // asked. The return value, the flags and the bytes are checked against one another's
    // expectations, so a right count with the wrong pieces marked still fails.
    std::vector<ReadPiece> asked;
    std::size_t total = 0;
    for (const Piece& piece : pieces) {
        asked.push_back({piece.address, piece.count});
        total += piece.count;
    }
    std::vector<std::uint8_t> bytes(total, 0xCD);
    // Neither 0 nor 1, so a flag the backend forgets to set fails the comparison below, whether
    // the piece was expected whole or not.
    std::vector<std::uint8_t> whole(pieces.size(), 0xEE);
    std::size_t expected = 0;
    for (const Piece& piece : pieces) {
        expected += (wide ? piece.whole64 : piece.whole32) ? 1 : 0;
    }
    EXPECT_EQ(api.ReadScattered(handle, asked, bytes, whole), expected);
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        const bool wanted = wide ? piece.whole64 : piece.whole32;
        ASSERT_EQ(whole[k], wanted ? 1 : 0) << "piece " << k << std::hex << " at " << piece.address;
        // The bytes of a piece that is not whole are left unchecked: a backend may have filled
        // part of them.
        for (std::uint32_t i = 0; wanted && i < piece.count; ++i) {
            const std::uint64_t address = piece.address + i;
            if (!IsCounterByte(address)) {
                ASSERT_EQ(bytes[at + i], ExpectedByte(address))
                    << "piece " << k << std::hex << " at " << address;
            }
        }
        // Moves on for failed pieces as well, because each keeps its full room in the buffer.
        // Skipping them would compare all later pieces with the wrong bytes.
        at += piece.count;
    }
}

TEST_P(ProcessApiConformance, ScatteredReadsTellWhichPiecesWereReadWhole) {
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
    };
    // A piece counts only when all of its bytes were read, and a failed one must not stop those
    // after it. Of the six zero-count pieces and their neighbours five are whole, since a piece of
    // no bytes has nothing that could fail, even in unmapped memory. At the end of the 32-bit
    // space, 16 bytes from kTopOfSpace + 8 have 8 on each side of 4 GiB and so are whole in the
    // wide view alone.
    const Case cases[] = {
        {"all readable, out of order",
         {{kReadWritePage + 0x40, 8, true, true},
          {kReadOnlyPage + 0x10, 4, true, true},
          {kReadWritePage - 2, 4, true, true},  // across two readable pages
          {kTopMapping + 0x100, 2, true, true},
          {kReadOnlyPage, 1, true, true}}},
        {"one in the no-access page in the middle",
         {{kReadOnlyPage + 0x20, 4, true, true},
          {kReadWritePage + 0x60, 8, true, true},
          {kNoAccessPage + 0x10, 4, false, false},
          {kReadOnlyPage + 0x30, 4, true, true},
          {kReadWritePage + 0x100, 2, true, true}}},
        {"crossing into unreadable pages",
         {{kReadOnlyPage + 0x40, 4, true, true},
          {kNoAccessPage - 4, 8, false, false},  // from read-write into no-access
          {kReadOnlyPage - 4, 8, false, false},  // from unmapped into read-only
          {kUnmappedPage + 8, 4, false, false},
          {kTopMappingEnd - 4, 8, false, false},  // into the gap above 4 GiB
          {kReadWritePage + 0x30, 4, true, true}}},
        {"across the end of the 32-bit space",
         {{kTopOfSpace + 8, 16, false, true},
          {0xFFFFFFFF, 1, true, true},
          {k4GiB, 4, false, true},
          {kTopOfSpace, 16, true, true}}},
        {"above 4 GiB",
         {{kHighPage + 0x10, 8, false, true},
          {kHighReadOnlyPage - 4, 8, false, true},
          {kHighNoAccessPage - 2, 4, false, false},
          {kHighUnmappedPage, 4, false, false},
          {kHighReadOnlyPage + 0x20, 4, false, true}}},
        {"overlapping",
         {{kReadOnlyPage + 0x10, 8, true, true},
          {kReadOnlyPage + 0x14, 8, true, true},
          {kReadOnlyPage + 0x10, 8, true, true},
          {kReadOnlyPage + 0x12, 2, true, true}}},
        {"empty list", {}},
        {"zero-count pieces, readable or not",
         {{kNoAccessPage, 0, true, true},
          {kReadOnlyPage + 4, 4, true, true},
          {kUnmappedPage, 0, true, true},
          {k4GiB + 0x100, 0, true, true},
          {kNoAccessPage + 8, 4, false, false},
          {kReadOnlyPage, 0, true, true}}},
        {"one piece", {{kReadWritePage + 0x10, 16, true, true}}},
        {"one unreadable piece", {{kNoAccessPage + 8, 4, false, false}}},
        {"3000 pieces", ManyPieces(3000)},
    };
    const HANDLE handle = Open(kAccessRead);
    ASSERT_NE(handle, kNoHandle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectScattered(api(), handle, c.pieces, Wide());
    }
    EXPECT_TRUE(api().CloseHandle(handle));

    // Without read access, and once closed, only pieces of no bytes are whole.
    const std::vector<Piece> unreadable = {{kReadOnlyPage, 4, false, false},
                                           {kReadWritePage, 0, true, true},
                                           {kReadWritePage + 4, 4, false, false}};
    // Opening succeeds with query access; it is the read that the missing right turns away.
    const HANDLE queryOnly = Open(PROCESS_QUERY_INFORMATION);
    ASSERT_NE(queryOnly, kNoHandle);
    ExpectScattered(api(), queryOnly, unreadable, Wide());
    EXPECT_TRUE(api().CloseHandle(queryOnly));
    // This handle was closed above and is used again on purpose: a stale handle must give the same
    // answer as one without read access.
    ExpectScattered(api(), handle, unreadable, Wide());
}

TEST_P(ProcessApiConformance, WritesLandOnlyInWritableMemoryThroughAWriteHandle) {
    struct Case {
        const char* what;
        std::uint32_t access;
        Address address;
        std::uint32_t size;
        std::uint32_t written32;  // in the 32-bit view, which ends at 4 GiB
        std::uint32_t written64;
    };
    // A write lands up to the first byte it may not change and reports that count. Four bytes
    // before the no-access page, 8 bytes give 4; at kTopOfSpace, 32 bytes give 16 in the 32-bit
    // view and 32 in the wide one. The read handle gets 0 even on the read-write page.
    const Case cases[] = {
        {"read-write page", kAccessAll, kReadWritePage + 0x100, 8, 8, 8},
        {"read-only page", kAccessAll, kReadOnlyPage + 0x100, 8, 0, 0},
        {"read-write page through a read handle", kAccessRead, kReadWritePage + 0x200, 8, 0, 0},
        {"from read-write into no-access", kAccessAll, kNoAccessPage - 4, 8, 4, 4},
        {"no-access page", kAccessAll, kNoAccessPage, 8, 0, 0},
        {"unmapped page", kAccessAll, kUnmappedPage, 8, 0, 0},
        {"last bytes before 4 GiB", kAccessAll, kTopOfSpace, 32, 16, 32},
        {"high read-write page", kAccessAll, kHighPage + 0x100, 8, 0, 8},
        {"high read-write into read-only", kAccessAll, kHighReadOnlyPage - 4, 8, 0, 4},
        {"high no-access page", kAccessAll, kHighNoAccessPage, 8, 0, 0},
    };
    // A second handle, kept for all cases, looks at memory before and after, so the check does not
    // depend on the handle that wrote.
    const HANDLE reader = Open(kAccessRead);
    ASSERT_NE(reader, kNoHandle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HANDLE handle = Open(c.access);
        ASSERT_NE(handle, kNoHandle);
        std::vector<std::uint8_t> before(c.size);
        // May be less than the case's size, or 0. The rest of the buffer then stays zero and is
        // left out of the comparison at the end.
        const std::uint32_t readable = api().ReadProcessMemory(reader, c.address, before);
        std::vector<std::uint8_t> wanted(c.size);
        for (std::uint32_t i = 0; i < c.size; ++i) {
            // Flipping bits with a nonzero mask changes each byte whatever it held, so a write
            // that lands can be told from one that does not.
            wanted[i] = static_cast<std::uint8_t>(before[i] ^ 0x5A);
        }
        const std::uint32_t written = InView(c.written32, c.written64);
        EXPECT_EQ(api().WriteProcessMemory(handle, c.address, wanted), written);

        std::vector<std::uint8_t> after(c.size);
        // The same count as before the write: writing must not change what is readable.
        ASSERT_EQ(api().ReadProcessMemory(reader, c.address, after), readable);
        for (std::uint32_t i = 0; i < readable; ++i) {
            // Readable bytes past the written count must be untouched. Four bytes before the high
            // read-only page, in the wide view, 8 are readable and 4 written: bytes 0 to 3 are
            // new, 4 to 7 as they were.
            EXPECT_EQ(after[i], i < written ? wanted[i] : before[i]) << "byte " << i;
        }
        EXPECT_TRUE(api().CloseHandle(handle));
    }
    EXPECT_TRUE(api().CloseHandle(reader));
}

TEST_P(ProcessApiConformance, QueriesDescribeEachMappingAndGap) {
    // The fields of RegionInfo a case checks; the name is not among them.
    struct Described {
        Address BaseAddress;
        Address RegionSize;
        std::uint32_t State;
        std::uint32_t Protect;
    };
    struct Case {
        const char* what;
        Address address;
        Described expected;
    };
    // A description starts at the page holding the queried address, not at the start of its
    // mapping, and runs to where the mapping or gap ends. Asking at kUnmappedPage + 5 gives a base
    // of kUnmappedPage and a size up to the next mapping. A mapped page without access is still
    // MEM_COMMIT; free memory reports PAGE_NOACCESS.
    std::vector<Case> cases = {
        {"read-only page", kReadOnlyPage, {kReadOnlyPage, kPageSize, MEM_COMMIT, PAGE_READONLY}},
        {"inside the read-write page",
         kReadWritePage + 0x123,
         {kReadWritePage, kPageSize, MEM_COMMIT, PAGE_READWRITE}},
        {"last byte of the no-access page",
         kNoAccessPage + kPageSize - 1,
         {kNoAccessPage, kPageSize, MEM_COMMIT, PAGE_NOACCESS}},
        {"gap after the pages",
         kUnmappedPage + 5,
         {kUnmappedPage, kTopMapping - kUnmappedPage, MEM_FREE, PAGE_NOACCESS}},
    };
    const AddressSpace space = Space();
    if (Wide()) {
        // 4 GiB lies inside the top mapping, so its base is 4 GiB itself and its size only the
        // part from there on. Gaps here run to the next high page, as the wide view does not stop
        // at 4 GiB.
        const std::vector<Case> wide = {
            {"the 32-bit view's highest address: the mapping runs on",
             kMaxAppAddress,
             {kTopMapping, kTopMappingEnd - kTopMapping, MEM_COMMIT, PAGE_READWRITE}},
            {"4 GiB, inside the mapping",
             k4GiB,
             {k4GiB, kTopMappingEnd - k4GiB, MEM_COMMIT, PAGE_READWRITE}},
            {"gap after it",
             kTopMappingEnd,
             {kTopMappingEnd, kHighPage - kTopMappingEnd, MEM_FREE, PAGE_NOACCESS}},
            {"high read-write page", kHighPage, {kHighPage, kPageSize, MEM_COMMIT, PAGE_READWRITE}},
            {"high read-only page",
             kHighReadOnlyPage + 0x10,
             {kHighReadOnlyPage, kPageSize, MEM_COMMIT, PAGE_READONLY}},
            {"high no-access page",
             kHighNoAccessPage,
             {kHighNoAccessPage, kPageSize, MEM_COMMIT, PAGE_NOACCESS}},
        };
        cases.insert(cases.end(), wide.begin(), wide.end());
    } else {
        // The mapping goes on past 4 GiB, but in this view its size is cut at the highest
        // application address: it ends at FFFFDFFF + 1 = FFFFE000.
        cases.push_back(
            {"highest application address",
             kMaxAppAddress,
             {kTopMapping, kMaxAppAddress + 1 - kTopMapping, MEM_COMMIT, PAGE_READWRITE}});
    }
    const HANDLE handle = Open(kAccessRead);
    ASSERT_NE(handle, kNoHandle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<RegionInfo> info = api().VirtualQueryEx(handle, c.address);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->BaseAddress, c.expected.BaseAddress);
        EXPECT_EQ(info->RegionSize, c.expected.RegionSize);
        EXPECT_EQ(info->State, c.expected.State);
        EXPECT_EQ(info->Protect, c.expected.Protect);
    }
    // Addresses above the application range but still within the space. Reads can deliver bytes
    // here, as at kTopOfSpace, yet a query describes nothing.
    const std::vector<Address> above =
        Wide() ? std::vector<Address>{space.Highest() + 1, space.End() - 1}
               : std::vector<Address>{kMaxAppAddress + 1, kTopOfSpace, 0xFFFFFFFF};
    for (const Address address : above) {
        EXPECT_EQ(api().VirtualQueryEx(handle, address), std::nullopt) << std::hex << address;
    }
    EXPECT_TRUE(api().CloseHandle(handle));
}

TEST_P(ProcessApiConformance, RegionWalkCoversTheApplicationRangeAndEnds) {
    const AddressSpace space = Space();
    if (!Wide()) {
        ASSERT_EQ(space.Highest(), kMaxAppAddress);
    }
    const HANDLE handle = Open(kAccessRead);
    ASSERT_NE(handle, kNoHandle);

    std::set<Address> committed;
    Address address = space.Lowest();
    int steps = 0;
    // Each step starts where the last region ended. The limit on steps stops a walk that goes on
    // too long, and the check of the final address then fails, since the top was not reached.
    for (; address <= space.Highest() && steps < 100000; ++steps) {
        const std::optional<RegionInfo> info = api().VirtualQueryEx(handle, address);
        ASSERT_TRUE(info.has_value()) << std::hex << address;
        // The mask is complemented in 64 bits. A 32-bit complement would be widened with zeros and
        // clear the upper half of a high address.
        ASSERT_EQ(info->BaseAddress, address & ~std::uint64_t{kPageSize - 1});
        ASSERT_GT(info->RegionSize, 0u);
        const Address end = info->BaseAddress + info->RegionSize;
        // A region may reach the address just past the highest one and no further, in either view.
        ASSERT_LE(end, space.Highest() + 1);
        if (info->State == MEM_COMMIT) {
            committed.insert(info->BaseAddress);
        }
        address = end;
    }
    EXPECT_EQ(address, space.Highest() + 1);
    std::vector<Address> pages = {kReadOnlyPage, kReadWritePage, kNoAccessPage, kTopMapping};
    if (Wide()) {
        pages.insert(pages.end(), {kHighPage, kHighReadOnlyPage, kHighNoAccessPage});
    }
    // Finding each page's own base proves that adjoining pages with different protections are
    // reported as separate regions and not merged into one.
    for (const Address page : pages) {
        EXPECT_TRUE(committed.contains(page)) << std::hex << page;
    }
    EXPECT_TRUE(api().CloseHandle(handle));
}

TEST_P(ProcessApiConformance, OnlyRunningProcessesOpen) {
    for (const std::uint32_t access : {kAccessRead, kAccessAll}) {
        SCOPED_TRACE(access);
        // Pid 0 must be refused with either access, although some systems give it a meaning of its
        // own.
        EXPECT_EQ(api().OpenProcess(access, 0, Space()), kNoHandle);
        EXPECT_EQ(api().OpenProcess(access, backend_->ExitedPid(), Space()), kNoHandle);
    }
}

TEST_P(ProcessApiConformance, ARunningProcessTellsWhenItStartedAndAnExitedOneDoesNot) {
    const std::optional<std::uint64_t> started = api().ProcessStartTime(backend_->TargetPid());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(api().ProcessStartTime(backend_->TargetPid()), started) << "the same each time";
    EXPECT_EQ(api().ProcessStartTime(backend_->ExitedPid()), std::nullopt);
    EXPECT_EQ(api().ProcessStartTime(0), std::nullopt);
}

TEST_P(ProcessApiConformance, HandleToAnExitedProcessReachesNothing) {
    const HANDLE handle = Open(kAccessAll);
    ASSERT_NE(handle, kNoHandle);
    // Queried once first: a description kept from then must not outlive the process.
    ASSERT_TRUE(api().VirtualQueryEx(handle, kReadWritePage).has_value());

    // Has to come after the handle is opened and queried, as a process that has ended can't be
    // opened.
    backend_->EndTarget();

    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(api().ReadProcessMemory(handle, kReadWritePage, buffer), 0u);
    ExpectScattered(api(), handle,
                    {{kReadWritePage, 8, false, false},
                     {kReadOnlyPage, 4, false, false},
                     {kReadOnlyPage, 0, true, true}},
                    Wide());
    EXPECT_EQ(api().WriteProcessMemory(handle, kReadWritePage, buffer), 0u);
    EXPECT_EQ(api().VirtualQueryEx(handle, kReadWritePage), std::nullopt);
    EXPECT_EQ(Open(kAccessRead), kNoHandle);
    // The handle outlives its process and still has to be closed by its owner.
    EXPECT_TRUE(api().CloseHandle(handle));
}

TEST_P(ProcessApiConformance, CloseHandleReleasesTheHandleOnce) {
    // Taken as a baseline, because the test program has descriptors of its own open; only the
    // difference counts.
    const std::size_t before = backend_->OpenResources();
    const HANDLE handle = Open(kAccessRead);
    ASSERT_NE(handle, kNoHandle);
    EXPECT_EQ(backend_->OpenResources(), before + backend_->ResourcesOfAHandle());
    EXPECT_TRUE(api().CloseHandle(handle));
    EXPECT_EQ(backend_->OpenResources(), before);
    // The second close must report failure and release nothing, so that it can't hit a resource
    // opened in the meantime.
    EXPECT_FALSE(api().CloseHandle(handle));

    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(api().ReadProcessMemory(handle, kReadOnlyPage, buffer), 0u);
}

// A handle kept too long must not come to mean a process opened later. A bare descriptor number
// would not do as a handle, because Linux hands out the lowest free one again.
TEST_P(ProcessApiConformance, HandlesAreNotReusedAfterClosing) {
    const HANDLE first = Open(kAccessRead);
    ASSERT_NE(first, kNoHandle);
    ASSERT_TRUE(api().CloseHandle(first));
    const HANDLE second = Open(kAccessRead);
    EXPECT_NE(second, first);
    EXPECT_TRUE(api().CloseHandle(second));
}

TEST_P(ProcessApiConformance, SnapshotListsTheTargetInOrder) {
    ASSERT_TRUE(api().HasProcessSnapshot());
    const std::optional<std::vector<ProcessEntry>> snapshot = api().ProcessSnapshot();
    ASSERT_TRUE(snapshot.has_value());
    std::vector<std::uint32_t> pids;
    std::string targetName;
    for (const ProcessEntry& process : *snapshot) {
        pids.push_back(process.pid);
        if (process.pid == backend_->TargetPid()) {
            // Stays empty when the target is not listed, so the last check also fails for a
            // missing entry.
            targetName = process.name;
        }
    }
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_EQ(targetName, backend_->TargetName());
}

TEST_P(ProcessApiConformance, PriorityClassOnlyForKnownClasses) {
    EXPECT_FALSE(api().SetPriorityClass(0x4000));
    EXPECT_TRUE(api().SetPriorityClass(NORMAL_PRIORITY_CLASS));
}

// Each entry is tested in both views. A new backend joins the whole set by adding a line here,
// provided its target has the demo layout.
const BackendKind kBackends[] = {
    {"Linux", [] { return std::unique_ptr<Backend>(new LinuxBackend); }},
    {"LinuxThroughMemoryFile",
     [] {
         return std::unique_ptr<Backend>(
             new LinuxBackend(LinuxBackend::Target::DemoThroughMemoryFile));
     }},
    {"LinuxMainThreadEnded",
     [] {
         return std::unique_ptr<Backend>(new LinuxBackend(LinuxBackend::Target::MainThreadEnded));
     }},
    {"Simulated", [] { return std::unique_ptr<Backend>(new SimulatedBackend); }},
};

// Four backends by two views give eight runs of each test above.
INSTANTIATE_TEST_SUITE_P(
    Backends, ProcessApiConformance,
    testing::Combine(testing::ValuesIn(kBackends),
                     testing::Values(ViewWidth::Bits32, ViewWidth::Bits64)),
    [](const testing::TestParamInfo<std::tuple<BackendKind, ViewWidth>>& param) {
        // Gives names such as SimulatedIn64Bits. They must differ from one another, so both the
        // backend and the view are in them.
        return std::string(std::get<BackendKind>(param.param).name) +
               (std::get<ViewWidth>(param.param) == ViewWidth::Bits32 ? "In32Bits" : "In64Bits");
    });

}  // namespace
}  // namespace kova::target
