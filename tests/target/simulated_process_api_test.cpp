// What only the simulated backend has: the knobs tests of the program use.
#include "tests/support/simulated_process_api.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

namespace kova::target {
namespace {

// The test framework builds a new fixture for each test, so processes, handle counts, bounds and
// the call log start afresh and no test depends on another.
class SimulatedProcessApiTest : public testing::Test {
  protected:
    // Opens pid in the 32-bit view, with the bounds the system gives for it.
    HANDLE Open(std::uint32_t access, std::uint32_t pid) {
        // The bounds are read at each call, so a test that changes them with SetSystemBounds must
        // do so before it opens a process.
        return api_.OpenProcess(
            access, pid,
            AddressSpace(ViewWidth::Bits32, api_.ApplicationAddressBounds(ViewWidth::Bits32)));
    }

    SimulatedProcessApi api_;
};

TEST_F(SimulatedProcessApiTest, RemovedOrRefusingProcessesDoNotOpen) {
    SimulatedProcess& process = api_.AddProcess(10, "game.exe");
    EXPECT_NE(Open(kAccessRead, 10), kNoHandle);
    // TotalOpens counts successful opens only: by the end there were four attempts, and the
    // refused one and the one after removal are not in the total of 2.
    EXPECT_EQ(api_.TotalOpens(), 1u);

    process.SetRefuseOpen(true);
    EXPECT_EQ(Open(kAccessRead, 10), kNoHandle);
    process.SetRefuseOpen(false);
    EXPECT_NE(Open(kAccessRead, 10), kNoHandle);

    api_.RemoveProcess(10);
    EXPECT_EQ(Open(kAccessRead, 10), kNoHandle);
    EXPECT_EQ(api_.FindProcess(10), nullptr);
    EXPECT_EQ(api_.TotalOpens(), 2u);
    // Removing a process does not close the handles to it, so both successful opens still count as
    // open.
    EXPECT_EQ(api_.OpenHandleCount(), 2u);  // never closed
}

TEST_F(SimulatedProcessApiTest, PidZeroIsListedButNeverOpens) {
    api_.AddProcess(0, "[System Process]");
    EXPECT_EQ(Open(kAccessAll, 0), kNoHandle);
}

// Missing and Failing both give no snapshot; HasProcessSnapshot tells them apart, false for the
// first and true for the second. The processes are added as 30, 4, 12 and come back in pid order,
// and the 300-character name is not cut.
TEST_F(SimulatedProcessApiTest, SnapshotCanBeMissingOrFail) {
    api_.AddProcess(30, "c.exe");
    api_.AddProcess(4, "a.exe");
    api_.AddProcess(12, std::string(300, 'x'));

    api_.SetSnapshot(SimulatedProcessApi::Snapshot::Missing);
    EXPECT_FALSE(api_.HasProcessSnapshot());
    EXPECT_EQ(api_.ProcessSnapshot(), std::nullopt);
    api_.SetSnapshot(SimulatedProcessApi::Snapshot::Failing);
    EXPECT_TRUE(api_.HasProcessSnapshot());
    EXPECT_EQ(api_.ProcessSnapshot(), std::nullopt);

    api_.SetSnapshot(SimulatedProcessApi::Snapshot::Available);
    EXPECT_TRUE(api_.HasProcessSnapshot());
    const std::vector<ProcessEntry> expected = {
        {4, "a.exe"}, {12, std::string(300, 'x')}, {30, "c.exe"}};
    EXPECT_EQ(api_.ProcessSnapshot(), expected);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

// A query inside a region answers from the page that holds the address. The reserved region covers
// 0x401000 to 0x403000, so asking at 0x402800 counts from 0x402000 and gives a size of 0x1000, not
// 0x2000. Its protection is reported as 0 although PAGE_READWRITE was given, because it is only
// reserved.
TEST_F(SimulatedProcessApiTest, GuardedAndReservedRegionsAreDescribedButNotReadable) {
    SimulatedProcess& process = api_.AddProcess(7, "p.exe");
    process.AddRegion(0x400000, 0x1000, PAGE_GUARD | PAGE_READONLY, MEM_COMMIT, 0x11)
        .AddRegion(0x401000, 0x2000, PAGE_READWRITE, MEM_RESERVE, 0x22)
        .AddRegion(0x403000, 0x1000, PAGE_EXECUTE, MEM_COMMIT, 0x33)
        .AddRegion(0x404000, 0x1000, PAGE_EXECUTE_READ, MEM_COMMIT, 0x44);
    const HANDLE handle = Open(kAccessAll, 7);

    const struct {
        std::uint32_t address;
        std::uint32_t state;
        std::uint32_t protect;
        std::uint32_t regionSize;
        std::uint32_t readable;
    } cases[] = {
        {0x400000, MEM_COMMIT, PAGE_GUARD | PAGE_READONLY, 0x1000, 0},
        {0x402800, MEM_RESERVE, 0, 0x1000, 0},
        {0x403000, MEM_COMMIT, PAGE_EXECUTE, 0x1000, 0},
        {0x404000, MEM_COMMIT, PAGE_EXECUTE_READ, 0x1000, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        const std::optional<RegionInfo> info = api_.VirtualQueryEx(handle, c.address);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->State, c.state);
        EXPECT_EQ(info->Protect, c.protect);
        EXPECT_EQ(info->RegionSize, c.regionSize);
        std::vector<std::uint8_t> buffer(16);
        EXPECT_EQ(api_.ReadProcessMemory(handle, c.address, buffer), c.readable);
        // The handle was opened with kAccessAll, so a write that moves 0 bytes is due to the
        // region. Even the readable PAGE_EXECUTE_READ one refuses it.
        EXPECT_EQ(api_.WriteProcessMemory(handle, c.address, buffer), 0u);
    }
}

TEST_F(SimulatedProcessApiTest, SystemBoundsLimitQueries) {
    api_.SetSystemBounds(0x20000, 0x7FFEFFFF);
    EXPECT_EQ(api_.ApplicationAddressBounds(ViewWidth::Bits32).lowest, 0x20000u);
    EXPECT_EQ(api_.ApplicationAddressBounds(ViewWidth::Bits32).highest, 0x7FFEFFFFu);

    // The region ends at 0x80000000, past the highest address 0x7FFEFFFF. That bound is inclusive,
    // so the described part stops at 0x7FFF0000 and is 0x10000 bytes long.
    api_.AddProcess(7, "p.exe").AddRegion(0x7FFE0000, 0x20000, PAGE_READWRITE);
    const HANDLE handle = Open(kAccessRead, 7);
    const auto top = api_.VirtualQueryEx(handle, 0x7FFE0000);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->RegionSize, 0x10000u);  // cut at the highest address
    // The address lies below the lowest one, 0x20000, yet it is described: the lower bound does
    // not stop a query. The free gap runs up to the region's start.
    const auto gap = api_.VirtualQueryEx(handle, 0x10000);
    ASSERT_TRUE(gap.has_value());
    EXPECT_EQ(gap->RegionSize, 0x7FFE0000u - 0x10000u);
    // This is the first address past the highest one, so it has no description even though the
    // region is mapped there.
    EXPECT_EQ(api_.VirtualQueryEx(handle, 0x7FFF0000), std::nullopt);
    // Reading is not bounded by them: only by what is mapped.
    std::vector<std::uint8_t> buffer(0x20000);
    EXPECT_EQ(api_.ReadProcessMemory(handle, 0x7FFE0000, buffer), 0x20000u);

    EXPECT_THROW(api_.SetSystemBounds(0x2000, 0x1000), std::invalid_argument);
}

TEST_F(SimulatedProcessApiTest, RegionsMustBeWholeDisjointPagesBelow256TiB) {
    SimulatedProcess& process = api_.AddProcess(7, "p.exe");
    // Two pages from 0x10000 end at 0x12000. That is why 0x11000 is refused below, while 0x12000
    // is accepted afterwards.
    process.AddRegion(0x10000, 0x1800, PAGE_READWRITE);  // rounded up to two pages
    const struct {
        Address base;
        std::uint32_t size;
    } rejected[] = {
        {0x10800, 0x1000},         // unaligned
        {0x20000, 0},              // empty
        {0x11000, 0x1000},         // overlaps the rounded-up end
        {0xF000, 0x2000},          // overlaps the start
        {0xFFFFFFFFF000, 0x2000},  // past 2^48
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(testing::Message() << std::hex << r.base << "+" << r.size);
        EXPECT_THROW(process.AddRegion(r.base, r.size, PAGE_READWRITE), std::invalid_argument);
    }
    EXPECT_NO_THROW(process.AddRegion(0x12000, 0x1000, PAGE_READWRITE));
    EXPECT_NO_THROW(process.AddRegion(0xFFFFF000, 0x1000, PAGE_READWRITE));
    // Ends exactly at 2^48, which is still allowed; the refused row with the same base was one
    // page longer. That it succeeds now also shows that the refused call left no region behind.
    EXPECT_NO_THROW(process.AddRegion(0xFFFFFFFFF000, 0x1000, PAGE_READWRITE));
    // A pid can be added once; a second process with the same pid is refused, not swapped in.
    EXPECT_THROW(api_.AddProcess(7, "again.exe"), std::invalid_argument);
}

TEST_F(SimulatedProcessApiTest, PeekAndPokeSeeEveryByteWhateverTheProtection) {
    const std::uint8_t contents[] = {1, 2, 3};
    SimulatedProcess& process = api_.AddProcess(7, "p.exe");
    process.AddRegion(0x10000, 0x1000, PAGE_NOACCESS, MEM_COMMIT, contents)
        .AddRegion(0x11000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 0xEE);
    // The contents given are shorter than the region, and the bytes after them read as zero.
    EXPECT_EQ(process.Peek(0x10000, 4), (std::vector<std::uint8_t>{1, 2, 3, 0}));
    const std::uint8_t poked[] = {9, 8};
    // The two bytes cross from the no-access region into the next one: 9 goes to 0x10FFF, its last
    // byte, and 8 to 0x11000. Adjacent regions therefore act as one stretch for Peek and Poke.
    process.Poke(0x10FFF, poked);
    EXPECT_EQ(process.Peek(0x10FFE, 4), (std::vector<std::uint8_t>{0, 9, 8, 0xEE}));
    // The second byte would be at 0x12000, where nothing is mapped. Peek throws here and does not
    // return a shorter result.
    EXPECT_THROW(process.Peek(0x11FFF, 2), std::out_of_range);

    const HANDLE handle = Open(kAccessAll, 7);
    const std::uint8_t written[] = {5, 6};
    EXPECT_EQ(api_.WriteProcessMemory(handle, 0x11800, written), 2u);
    EXPECT_EQ(process.Peek(0x11800, 2), (std::vector<std::uint8_t>{5, 6}));
}

TEST_F(SimulatedProcessApiTest, PriorityIsRecordedUnlessRefused) {
    EXPECT_FALSE(api_.LastPriorityClass().has_value());
    EXPECT_TRUE(api_.SetPriorityClass(HIGH_PRIORITY_CLASS));
    EXPECT_EQ(api_.LastPriorityClass(), HIGH_PRIORITY_CLASS);
    api_.SetRefusePriority(true);
    // A refused call must leave the recorded class alone, so the next check still finds the
    // earlier one.
    EXPECT_FALSE(api_.SetPriorityClass(IDLE_PRIORITY_CLASS));
    EXPECT_EQ(api_.LastPriorityClass(), HIGH_PRIORITY_CLASS);
}

TEST_F(SimulatedProcessApiTest, CallLogRecordsProcessCalls) {
    api_.AddProcess(1234, "p.exe").AddRegion(0x10000000, 0x1000, PAGE_READONLY);
    const HANDLE handle = Open(kAccessRead, 1234);
    std::vector<std::uint8_t> buffer(16);
    // The region ends at 0x10001000, so only 8 of the 16 bytes asked for exist. The log shows the
    // size requested and then the count read.
    api_.ReadProcessMemory(handle, 0x10000FF8, buffer);
    // A scattered read is one request, however many pieces it has.
    const ReadPiece pieces[] = {{0x10000000, 4}, {0x10000FFC, 8}, {0x10000010, 4}};
    std::uint8_t whole[3];
    api_.ReadScattered(handle, pieces, buffer, whole);
    api_.CloseHandle(handle);
    // The handle value 0x100 is the first one a new backend gives out, so an open added before
    // this one could change the expected lines.
    const std::vector<std::string> expected = {
        "OpenProcess(0x410, 1234) = 0x100",
        "ReadProcessMemory(0x100, 0x10000FF8, 16) = 8",
        "ReadScattered(0x100, 3 pieces, 16 bytes) = 2",
        "CloseHandle(0x100) = 1",
    };
    EXPECT_EQ(api_.CallLog(), expected);
    api_.ClearCallLog();
    EXPECT_TRUE(api_.CallLog().empty());
}

TEST_F(SimulatedProcessApiTest, WatchFailsAsScriptedOrAsTheSystemWould) {
    api_.AddProcess(10, "game.exe");
    // Nothing scripted: no breakpoints; no process: gone; a scripted
    // failure comes before either.
    EXPECT_EQ(std::get<WatchFailure>(api_.WatchMemory(10, WatchKind::Writes, 0x1000, 4)),
              WatchFailure::NotSupported);
    const std::shared_ptr<ScriptedWatch> script = api_.ScriptWatch();
    EXPECT_EQ(std::get<WatchFailure>(api_.WatchMemory(11, WatchKind::Writes, 0x1000, 4)),
              WatchFailure::NoProcess);
    api_.SetWatchFailure(WatchFailure::Denied);
    EXPECT_EQ(std::get<WatchFailure>(api_.WatchMemory(10, WatchKind::Accesses, 0x2000, 8)),
              WatchFailure::Denied);
    EXPECT_FALSE(script->Request());  // still waiting for a call that succeeds
    EXPECT_EQ(api_.WatchRequests(), (std::vector<WatchRequest>{
                                        {10, WatchKind::Writes, 0x1000, 4},
                                        {11, WatchKind::Writes, 0x1000, 4},
                                        {10, WatchKind::Accesses, 0x2000, 8},
                                    }));
}

TEST_F(SimulatedProcessApiTest, ScriptedWatchDrainsWhatTheTestFeedsWhileItLives) {
    api_.AddProcess(10, "game.exe");
    const std::shared_ptr<ScriptedWatch> script = api_.ScriptWatch();
    EXPECT_FALSE(script->Alive());
    WatchStart started = api_.WatchMemory(10, WatchKind::Accesses, 0x401000, 2);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ProcessWatch>>(started));
    std::unique_ptr<ProcessWatch> watch =
        std::move(std::get<std::unique_ptr<ProcessWatch>>(started));
    EXPECT_EQ(script->Request(), (WatchRequest{10, WatchKind::Accesses, 0x401000, 2}));
    EXPECT_TRUE(script->Alive());
    // One script serves one call.
    EXPECT_EQ(std::get<WatchFailure>(api_.WatchMemory(10, WatchKind::Writes, 0x401000, 2)),
              WatchFailure::NotSupported);

    script->Hit(0x500010, 2);
    script->Hit(0x500020, 1, CodeWidth::Bits32);
    script->Hit(0x500010, 3);
    script->Lose(7);
    const WatchDrain first = watch->Drain();
    EXPECT_EQ(first.hits, (std::vector<WatchHits>{{0x500010, CodeWidth::Bits64, 5},
                                                  {0x500020, CodeWidth::Bits32, 1}}));
    EXPECT_EQ(first.lost, 7u);
    EXPECT_FALSE(first.ended);
    // Each hit is drained once.
    const WatchDrain second = watch->Drain();
    EXPECT_TRUE(second.hits.empty());
    EXPECT_EQ(second.lost, 0u);
    EXPECT_EQ(script->Drains(), 2u);

    script->Hit(0x500020, 1);
    script->End();
    const WatchDrain last = watch->Drain();
    EXPECT_EQ(last.hits, (std::vector<WatchHits>{{0x500020, CodeWidth::Bits64, 1}}));
    EXPECT_TRUE(last.ended);
    EXPECT_TRUE(watch->Drain().ended);

    watch.reset();
    EXPECT_FALSE(script->Alive());
}

TEST_F(SimulatedProcessApiTest, ScriptedWatchEndsWithItsProcess) {
    api_.AddProcess(10, "game.exe");
    const std::shared_ptr<ScriptedWatch> script = api_.ScriptWatch();
    WatchStart started = api_.WatchMemory(10, WatchKind::Writes, 0x1000, 4);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ProcessWatch>>(started));
    ProcessWatch& watch = *std::get<std::unique_ptr<ProcessWatch>>(started);
    EXPECT_FALSE(watch.Drain().ended);
    script->Hit(0x2000);
    api_.RemoveProcess(10);
    // A process of the same id later is another one.
    api_.AddProcess(10, "game.exe");
    const WatchDrain drain = watch.Drain();
    EXPECT_EQ(drain.hits.size(), 1u);
    EXPECT_TRUE(drain.ended);
}

}  // namespace
}  // namespace kova::target
