/*
 * Tests copying an inclusive address range between a target's memory and a file. The first half
 * checks the arithmetic that turns a range into a wrapped size, the size into a signed count, and
 * the count into pieces of at most 4096 bytes. The second half runs save and load sessions against
 * a simulated process and compares files and memory with bytes recomputed from address or offset.
 * Where the target or the file has to change during a transfer, a hook on the process API makes
 * the change between two pieces.
 */
#include "edit/range_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/edit/hooked_process_api.h"
#include "tests/support/files.h"
#include "tests/support/simulated_process_api.h"

namespace kova::edit {
namespace {

namespace fs = std::filesystem;
using ByteVector = std::vector<std::uint8_t>;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// ---- Pure arithmetic ------------------------------------------------------

constexpr AddressSpace k32(ViewWidth::Bits32, {0x10000, 0xFFFFDFFF});
constexpr AddressSpace k64(ViewWidth::Bits64, {0x10000, 0x7FFFFFFFEFFF});

// Size is last - first + 1 modulo 2^32. For 00002000-00001000 that is FFFFF001, which read as a
// signed number is -0xFFF; the full range 00000000-FFFFFFFF wraps to 0. The sign turns at
// 80000000, one byte past the largest positive count.
TEST(TransferCountTest, SizeWrapsAndCountIsItsSignedReading) {
    const struct {
        Address first;
        Address last;
        std::uint64_t size;
        std::int64_t count;
    } cases[] = {
        {0x00001000, 0x00001FFF, 0x00001000, 0x1000},
        {0x00401000, 0x00401000, 0x00000001, 1},
        {0x00002000, 0x00001000, 0xFFFFF001, -0xFFF},
        {0xFFFF0000, 0x00010000, 0x00020001, 0x20001},
        {0x00000000, 0xFFFFFFFF, 0x00000000, 0},
        {0x00000000, 0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF},
        {0x00000000, 0x7FFFFFFF, 0x80000000, INT32_MIN},
    };
    for (const auto& c : cases) {
        const AddressRange range{c.first, c.last};
        EXPECT_EQ(RangeSize(k32, range), c.size) << std::hex << c.first << "-" << c.last;
        EXPECT_EQ(TransferCount(k32, range), c.count) << std::hex << c.first << "-" << c.last;
    }
}

// In the 64-bit view sizes are counted modulo 2^48, and the upper half of
// them reads as negative as the upper half of 32-bit sizes does.
TEST(TransferCountTest, The64BitViewCountsModulo2To48) {
    // The range 00000000-FFFFFFFF, whose size is 0 in the 32-bit view, counts 0x100000000 bytes
    // here. The sign turns at 2^47 instead: 0-7FFFFFFFFFFF has size 800000000000 and so reads as
    // negative.
    const struct {
        Address first;
        Address last;
        std::uint64_t size;
        std::int64_t count;
    } cases[] = {
        {0x7FFFF7FC0000, 0x7FFFF7FC0FFF, 0x1000, 0x1000},
        {0x00000000, 0x7FFFFFFF, 0x80000000, 0x80000000},
        {0x00000000, 0xFFFFFFFF, 0x100000000, 0x100000000},
        {0xFFFFFFFF0000, 0x00010000, 0x20001, 0x20001},
        {0x000000002000, 0x000000001000, 0xFFFFFFFFF001, -0xFFF},
        {0x000000000000, 0xFFFFFFFFFFFF, 0, 0},
        {0x000000000000, 0x7FFFFFFFFFFF, 0x800000000000, -0x800000000000},
    };
    for (const auto& c : cases) {
        const AddressRange range{c.first, c.last};
        EXPECT_EQ(RangeSize(k64, range), c.size) << std::hex << c.first << "-" << c.last;
        EXPECT_EQ(TransferCount(k64, range), c.count) << std::hex << c.first << "-" << c.last;
    }
}

// A plan holds the number of whole 4096-byte pieces and the length of the rest, and a rest adds
// one piece: 4097 gives {1, 1} and 2 pieces. INT32_MAX gives 0x7FFFF whole pieces and 4095 bytes,
// so 0x80000 pieces. Counts of zero or below give an empty plan, which is how wrapped sizes end up
// moving nothing.
TEST(PlanPiecesTest, WholePiecesThenTheRest) {
    const struct {
        std::int64_t count;
        PiecePlan plan;
        std::uint64_t pieces;
    } cases[] = {
        {4096, {1, 0}, 1},      {4097, {1, 1}, 2},
        {1, {0, 1}, 1},         {4095, {0, 4095}, 1},
        {3 * 4096, {3, 0}, 3},  {0, {0, 0}, 0},
        {-1, {0, 0}, 0},        {-0xFFF, {0, 0}, 0},
        {INT32_MIN, {0, 0}, 0}, {INT32_MAX, {0x7FFFF, 4095}, 0x80000},
    };
    for (const auto& c : cases) {
        const PiecePlan plan = PlanPieces(c.count);
        EXPECT_EQ(plan, c.plan) << c.count;
        EXPECT_EQ(plan.PieceCount(), c.pieces) << c.count;
    }
}

TEST(PlanPiecesTest, PiecesAdvanceModulo2To32) {
    // FFFF0000-00010000: 20001 hex bytes, 32 whole pieces and one byte.
    const AddressRange range{0xFFFF0000, 0x00010000};
    const PiecePlan plan = PlanPieces(TransferCount(k32, range));
    ASSERT_EQ(plan.PieceCount(), 33u);
    EXPECT_EQ(plan.PieceAt(k32, range.first, 0), (Piece{0xFFFF0000, 0x00000, 4096}));
    EXPECT_EQ(plan.PieceAt(k32, range.first, 15), (Piece{0xFFFFF000, 0x0F000, 4096}));
    // Sixteen pieces of 0x1000 bytes take FFFF0000 to 2^32, so the address wraps to 0 while the
    // offset from the start of the range goes on to 0x10000. The two must not be derived from each
    // other by plain subtraction without the wrap.
    EXPECT_EQ(plan.PieceAt(k32, range.first, 16), (Piece{0x00000000, 0x10000, 4096}));
    EXPECT_EQ(plan.PieceAt(k32, range.first, 32), (Piece{0x00010000, 0x20000, 1}));
    // The same first piece in the 64-bit view runs on past 4 GiB.
    EXPECT_EQ(plan.PieceAt(k64, range.first, 16), (Piece{0x100000000, 0x10000, 4096}));
}

// ---- Transfers against a simulated target ---------------------------------

constexpr std::uint32_t kPid = 1234;

struct LayoutRegion {
    std::uint32_t base;
    std::uint32_t size;
    std::uint32_t protect;
};

// Readable and writable memory at both ends of the address space, with a
// no-access page, a read-only page and a free gap in between.
constexpr LayoutRegion kLayout[] = {
    {0x00000000, 0x10000, target::PAGE_READWRITE},
    {0x00010000, 0x02000, target::PAGE_READWRITE},
    {0x00012000, 0x01000, target::PAGE_NOACCESS},
    {0x00013000, 0x01000, target::PAGE_READONLY},
    // 00014000-00014FFF free
    {0x00015000, 0x01000, target::PAGE_READWRITE},
    {0xFFFF0000, 0x10000, target::PAGE_READWRITE},
};

// Differs between neighbouring bytes and between the same offsets of
// neighbouring pages, so a misplaced or repeated piece shows.
std::uint8_t TargetByte(std::uint32_t address) {
    // The address 00010005 gives 05 ^ 00 ^ 03 ^ 00 ^ 5A = 5C. Its neighbour 00010006 gives 5F, and
    // the same offset one page on, 00011005, gives 4C.
    return static_cast<std::uint8_t>(address ^ (address >> 8) ^ ((address >> 16) * 3) ^
                                     ((address >> 24) * 5) ^ 0x5A);
}

// What a test file holds at an offset; unlike any target byte pattern.
std::uint8_t FileByte(std::uint32_t offset) {
    // The product alone repeats after 256 bytes; adding the page number keeps pages apart. Offset
    // 0 gives C3 and offset 0x1000 gives C2.
    return static_cast<std::uint8_t>((offset * 7 + (offset >> 12)) ^ 0xC3);
}

// Returns null for an address in no region, such as 00014000 in the free gap.
const LayoutRegion* RegionOf(std::uint32_t address) {
    for (const LayoutRegion& region : kLayout) {
        // The unsigned difference wraps to a large value for addresses below the base, so one
        // comparison checks both ends. Comparing with base + size would fail for the last region,
        // whose end is 2^32 and wraps to 0.
        if (address - region.base < region.size) {
            return &region;
        }
    }
    return nullptr;
}

// States what a save is expected to find, worked out from the layout table instead of by asking
// the simulated process. Free addresses count as unreadable.
bool Readable(std::uint32_t address) {
    const LayoutRegion* region = RegionOf(address);
    return region != nullptr &&
           (region->protect == target::PAGE_READWRITE || region->protect == target::PAGE_READONLY);
}

// The read-only page is left out here though Readable accepts it: a save copies that page, but a
// load must leave it as it was.
bool Writable(std::uint32_t address) {
    const LayoutRegion* region = RegionOf(address);
    return region != nullptr && region->protect == target::PAGE_READWRITE;
}

ByteVector TestFile(std::uint32_t size) {
    ByteVector bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = FileByte(i);
    }
    return bytes;
}

class RangeTransferTest : public testing::Test {
  protected:
    RangeTransferTest() {
        target::SimulatedProcess& process = api_.AddProcess(kPid, "game.exe");
        for (const LayoutRegion& region : kLayout) {
            ByteVector contents(region.size);
            for (std::uint32_t i = 0; i < region.size; ++i) {
                contents[i] = TargetByte(region.base + i);
            }
            process.AddRegion(region.base, region.size, region.protect, target::MEM_COMMIT,
                              contents);
        }
    }

    // Looks the process up at each call and dereferences the result unchecked, so it must not be
    // used once a test has removed the process.
    target::SimulatedProcess& Process() { return *api_.FindProcess(kPid); }

    // Takes a call's name and matches it as a prefix of the log lines. The count runs from the
    // last ClearCallLog, or from the start of the test if there was none.
    std::size_t Calls(std::string_view name) const {
        return static_cast<std::size_t>(
            std::count_if(api_.CallLog().begin(), api_.CallLog().end(),
                          [name](const std::string& line) { return line.starts_with(name); }));
    }

    // Every region's bytes after a load of `loaded` bytes of TestFile into
    // the range starting at first: file bytes where writable, else untouched.
    void ExpectLoaded(std::uint32_t first, std::uint32_t loaded, const char* what) {
        for (const LayoutRegion& region : kLayout) {
            const ByteVector actual = Process().Peek(region.base, region.size);
            // Mismatches are added up per region, so a misplaced piece gives one failure with a
            // count and not thousands of them.
            std::size_t wrong = 0;
            for (std::uint32_t i = 0; i < region.size; ++i) {
                const std::uint32_t address = region.base + i;
                // Wraps like the range itself: with first at FFFFF800, address 00000000 has offset
                // 0x800. Addresses before first get huge offsets, fail the comparison with loaded
                // and so are expected to hold their original bytes.
                const std::uint32_t offset = address - first;
                const std::uint8_t expected =
                    offset < loaded && Writable(address) ? FileByte(offset) : TargetByte(address);
                wrong += actual[i] != expected ? 1 : 0;
            }
            EXPECT_EQ(wrong, 0u) << what << ": region " << std::hex << region.base;
        }
    }

    target::SimulatedProcessApi api_;
    const AddressSpace space_ = target::ViewSpace(api_, ViewWidth::Bits32);
    TempDir dir_;
};

TEST_F(RangeTransferTest, SessionsOpenWithTheirAccessOrNotAtAll) {
    {
        SaveSession save(api_, kPid, space_);
        EXPECT_TRUE(save);
        // Checked straight after the opening, while that call is still the last one logged. A save
        // opens with the narrower mask 0x410, a load with 0xFFF.
        EXPECT_TRUE(api_.CallLog().back().starts_with("OpenProcess(0x410, 1234)"));
        LoadSession load(api_, kPid, space_);
        EXPECT_TRUE(load);
        EXPECT_TRUE(api_.CallLog().back().starts_with("OpenProcess(0xFFF, 1234)"));
    }
    EXPECT_EQ(api_.OpenHandleCount(), 0u);

    Process().SetRefuseOpen(true);
    SaveSession save(api_, kPid, space_);
    LoadSession load(api_, kPid, space_);
    EXPECT_FALSE(save);
    EXPECT_FALSE(load);
    EXPECT_FALSE(SaveSession(api_, 0, space_));
    // A session that failed to open must do nothing at all, not even create an empty file.
    save.SaveTo(dir_ / "never.bin", {0x10000, 0x10FFF});
    EXPECT_FALSE(fs::exists(dir_ / "never.bin"));
    // The file has exactly the size of the range, so NotOpen below can't be mistaken for a size
    // mismatch.
    WriteFile(dir_ / "one.bin", TestFile(0x1000));
    EXPECT_EQ(load.LoadFrom(dir_ / "one.bin", {0x10000, 0x10FFF}), LoadOutcome::NotOpen);
    EXPECT_EQ(Calls("WriteProcessMemory"), 0u);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(RangeTransferTest, FileExistsForAnythingButADirectory) {
    WriteFile(dir_ / "file.bin", {1, 2, 3});
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "file.bin", dir_ / "link-to-file");
    fs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
    fs::create_symlink(dir_ / "gone.bin", dir_ / "dangling-link");
    // Links are followed to tell a folder from a file, so a link to a folder gives false. A link
    // whose target is gone still gives true, because something by that name is there and it isn't
    // a folder.
    const struct {
        const char* name;
        bool exists;
    } cases[] = {
        {"file.bin", true},        {"missing.bin", false},    {"folder", false},
        {"link-to-file", true},    {"link-to-folder", false}, {"dangling-link", true},
        {"folder/missing", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileExists(dir_ / c.name), c.exists) << c.name;
    }
}

TEST_F(RangeTransferTest, SaveWritesTheRangeWithZerosForWhatCannotBeRead) {
    // The straddling case shows that reading has to resume behind a barrier. Its first piece,
    // 00011800-000127FF, has 0x800 readable bytes and then 0x800 zeros; the second,
    // 00012800-000137FF, has 0x800 zeros and then 0x800 bytes of the read-only page. The last
    // three ranges have a count of zero or below and leave an empty file.
    const struct {
        const char* what;
        AddressRange range;
        std::uint32_t fileSize;
    } cases[] = {
        {"whole pages over a no-access page", {0x00011000, 0x00013FFF}, 0x3000},
        {"pieces straddling the no-access page", {0x00011800, 0x000137FF}, 0x2000},
        {"over the free gap into memory behind it", {0x00013800, 0x000157FF}, 0x2000},
        {"one byte", {0x00010005, 0x00010005}, 1},
        {"one piece", {0x00010000, 0x00010FFF}, 0x1000},
        {"one piece and one byte", {0x00010000, 0x00011000}, 0x1001},
        {"wrapping through FFFFFFFF", {0xFFFF0000, 0x00010000}, 0x20001},
        {"a piece crossing FFFFFFFF", {0xFFFFF800, 0x000007FF}, 0x1000},
        {"first above last", {0x00002000, 0x00001000}, 0},
        {"size 0", {0x00000000, 0xFFFFFFFF}, 0},
        {"size 2^31", {0x00000000, 0x7FFFFFFF}, 0},
    };
    const fs::path file = dir_ / "dump.bin";
    for (const auto& c : cases) {
        // Larger than the longest range, 0x20001 bytes, so anything left of the old contents shows
        // in the size.
        WriteFile(file, ByteVector(0x30000, 0x77));  // an earlier file is replaced whole
        api_.ClearCallLog();
        SaveSession save(api_, kPid, space_);
        ASSERT_TRUE(save);
        save.SaveTo(file, c.range);

        ByteVector expected(c.fileSize);
        for (std::uint32_t i = 0; i < c.fileSize; ++i) {
            // The cast wraps the address as the 32-bit view does: FFFFF800 + 0x800 becomes
            // 00000000.
            const auto address = static_cast<std::uint32_t>(c.range.first + i);
            expected[i] = Readable(address) ? TargetByte(address) : 0;
        }
        const ByteVector actual = ReadFile(file);
        EXPECT_EQ(actual.size(), expected.size()) << c.what;
        EXPECT_TRUE(actual == expected) << c.what;
        // The session object is still alive here, so the count of 0 means that SaveTo itself
        // released the handle and didn't leave it to the destructor.
        EXPECT_EQ(api_.OpenHandleCount(), 0u) << c.what;
        if (c.fileSize == 0) {
            EXPECT_EQ(Calls("ReadProcessMemory"), 0u) << c.what;
        }
    }
}

// SaveTo returns nothing, so a failure can be seen just by its effects: the missing folder isn't
// created and the handle is still released.
TEST_F(RangeTransferTest, SaveWhoseFileCannotBeCreatedEndsQuietly) {
    SaveSession save(api_, kPid, space_);
    save.SaveTo(dir_ / "no-such-folder" / "dump.bin", {0x10000, 0x11FFF});
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(RangeTransferTest, SaveGoesOnPastFailedWrites) {
    const fs::path full = "/dev/full";  // every write fails: no space
    if (!fs::exists(full)) {
        GTEST_SKIP() << "no /dev/full";
    }
    SaveSession save(api_, kPid, space_);
    save.SaveTo(full, {0x10000, 0x12FFF});
    // The range is 0x3000 bytes, three pieces. All three are read although no write succeeds, and
    // the no-access page at 00012000 takes one read call like the others.
    EXPECT_EQ(Calls("ReadProcessMemory"), 3u);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(RangeTransferTest, SaveOfATargetThatEndsPartWayFillsTheRestWithZeros) {
    HookedProcessApi hooked(api_);
    int reads = 0;
    // The hook runs after the second read has delivered its bytes, so the process vanishes between
    // pieces two and three.
    hooked.afterRead = [&] {
        if (++reads == 2) {
            api_.RemoveProcess(kPid);
        }
    };
    const fs::path file = dir_ / "dump.bin";
    SaveSession save(hooked, kPid, space_);
    save.SaveTo(file, {0x00000000, 0x00003FFF});

    // The file keeps its full length of four pieces: two with real bytes and two with zeros.
    ByteVector expected(0x4000, 0);
    for (std::uint32_t i = 0; i < 0x2000; ++i) {
        expected[i] = TargetByte(i);
    }
    EXPECT_TRUE(ReadFile(file) == expected);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(RangeTransferTest, LoadWritesTheFileIntoWritableMemoryOnly) {
    // Bytes that fall on memory which can't be written are dropped, and the outcome is Loaded all
    // the same. In the first case just the page at 00011000 changes; the pages at 00012000 and
    // 00013000 keep their bytes. A piece lying partly in such a page must still write its other
    // part.
    const struct {
        const char* what;
        AddressRange range;
        std::uint32_t size;
    } cases[] = {
        {"whole pages over no-access and read-only pages", {0x00011000, 0x00013FFF}, 0x3000},
        {"pieces straddling the gap", {0x00013800, 0x000157FF}, 0x2000},
        {"pieces straddling the no-access page", {0x00011800, 0x000137FF}, 0x2000},
        {"one byte", {0x00010005, 0x00010005}, 1},
        {"one piece and one byte", {0x00010000, 0x00011000}, 0x1001},
        {"wrapping through FFFFFFFF", {0xFFFF0000, 0x00010000}, 0x20001},
        {"a piece crossing FFFFFFFF", {0xFFFFF800, 0x000007FF}, 0x1000},
    };
    const fs::path file = dir_ / "dump.bin";
    for (const auto& c : cases) {
        // The simulated process outlives the loop's cases, so bytes loaded by one case would be
        // taken for errors in the next.
        for (const LayoutRegion& region : kLayout) {  // back to the original bytes
            ByteVector contents(region.size);
            for (std::uint32_t i = 0; i < region.size; ++i) {
                contents[i] = TargetByte(region.base + i);
            }
            Process().Poke(region.base, contents);
        }
        WriteFile(file, TestFile(c.size));
        LoadSession load(api_, kPid, space_);
        ASSERT_TRUE(load);
        EXPECT_EQ(load.LoadFrom(file, c.range), LoadOutcome::Loaded) << c.what;
        ExpectLoaded(static_cast<std::uint32_t>(c.range.first), c.size, c.what);
        EXPECT_EQ(api_.OpenHandleCount(), 0u) << c.what;
    }
}

TEST_F(RangeTransferTest, LoadNeedsAFileOfExactlyTheRangeSize) {
    // The file's length is compared with the unsigned size, while the number of pieces comes from
    // the signed count. A file of 0xFFFFF001 bytes therefore matches 00002000-00001000, and the
    // load reports Loaded with a count of -0xFFF and nothing moved. An empty file doesn't match
    // that range, but does match one of size 0.
    const struct {
        const char* what;
        AddressRange range;
        // Bytes of the file to load; -1: no file, -2: a folder by that name.
        std::int64_t fileSize;
        LoadOutcome outcome;
    } cases[] = {
        {"one byte short", {0x00010000, 0x00010FFF}, 0x0FFF, LoadOutcome::SizeMismatch},
        {"one byte long", {0x00010000, 0x00010FFF}, 0x1001, LoadOutcome::SizeMismatch},
        {"no such file", {0x00010000, 0x00010FFF}, -1, LoadOutcome::SizeMismatch},
        {"a folder", {0x00010000, 0x00010FFF}, -2, LoadOutcome::SizeMismatch},
        {"empty file, size 0", {0x00000000, 0xFFFFFFFF}, 0, LoadOutcome::Loaded},
        {"one byte, size 0", {0x00000000, 0xFFFFFFFF}, 1, LoadOutcome::SizeMismatch},
        {"empty file, first above last", {0x00002000, 0x00001000}, 0, LoadOutcome::SizeMismatch},
        {"exact size, first above last", {0x00002000, 0x00001000}, 0xFFFFF001, LoadOutcome::Loaded},
        {"exact size 2^31", {0x00000000, 0x7FFFFFFF}, 0x80000000, LoadOutcome::Loaded},
    };
    const fs::path file = dir_ / "load.bin";
    for (const auto& c : cases) {
        // The case before may have left a file or a folder under this name; remove_all clears
        // either and accepts a missing one.
        fs::remove_all(file);
        if (c.fileSize == -2) {
            fs::create_directory(file);
        } else if (c.fileSize >= 0) {
            // At most 0x2000 bytes are really written; the resize then extends the file to sizes
            // such as 0x80000000 without building them in memory. The minimum is taken in 64 bits,
            // before the cast to 32.
            WriteFile(
                file,
                TestFile(static_cast<std::uint32_t>(std::min<std::int64_t>(c.fileSize, 0x2000))));
            fs::resize_file(file, static_cast<std::uintmax_t>(c.fileSize));  // sparse when large
        }
        api_.ClearCallLog();
        LoadSession load(api_, kPid, space_);
        EXPECT_EQ(load.LoadFrom(file, c.range), c.outcome) << c.what;
        // None of these ranges moves a byte: mismatched, or a count of 0 or below.
        EXPECT_EQ(Calls("WriteProcessMemory"), 0u) << c.what;
        EXPECT_EQ(api_.OpenHandleCount(), 0u) << c.what;
    }
    // With a loaded length of 0 no offset qualifies, so this checks that all regions still hold
    // their original bytes.
    ExpectLoaded(0, 0, "after all");
}

TEST_F(RangeTransferTest, LoadStopsAtAPieceTheFileCannotDeliver) {
    const fs::path file = dir_ / "dump.bin";
    WriteFile(file, TestFile(0x3000));
    HookedProcessApi hooked(api_);
    // Runs after the first piece is written. The file shrinks to 0x1064 bytes, so the second
    // piece, at offset 0x1000, finds 100 of its 4096. The size test keeps a later write from
    // cutting again.
    hooked.afterWrite = [&] {
        // Cut short after the length was checked: the second piece finds only
        // part of its bytes.
        if (fs::file_size(file) == 0x3000) {
            fs::resize_file(file, 0x1000 + 100);
        }
    };
    LoadSession load(hooked, kPid, space_);
    EXPECT_EQ(load.LoadFrom(file, {0x00010000, 0x00012FFF}), LoadOutcome::FileReadFailed);
    // The 100 bytes that could be read must not be written: a piece goes out whole or not at all.
    EXPECT_EQ(Calls("WriteProcessMemory"), 1u);
    ExpectLoaded(0x00010000, 0x1000, "first piece only");
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(RangeTransferTest, LoadIntoATargetThatEndsPartWayEndsCleanly) {
    const fs::path file = dir_ / "dump.bin";
    WriteFile(file, TestFile(0x4000));
    HookedProcessApi hooked(api_);
    int writes = 0;
    // Removes the target once the first piece is in, leaving three pieces with nowhere to go.
    // Failed writes don't stop a load, so it still ends as Loaded; memory can't be compared
    // afterwards, since the process is gone.
    hooked.afterWrite = [&] {
        if (++writes == 1) {
            api_.RemoveProcess(kPid);
        }
    };
    LoadSession load(hooked, kPid, space_);
    EXPECT_EQ(load.LoadFrom(file, {0x00000000, 0x00003FFF}), LoadOutcome::Loaded);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(RangeTransferTest, SavedRangeLoadsBackUnchanged) {
    // Covers 0x2000 bytes and crosses from the first region into the second at 00010000, so the
    // first piece, 0000F800-000107FF, spans both.
    const AddressRange range{0x0000F800, 0x000117FF};  // fully read-write, unaligned
    const fs::path file = dir_ / "dump.bin";
    const ByteVector before =
        Process().Peek(range.first, static_cast<std::uint32_t>(RangeSize(space_, range)));
    // The session is a temporary and is destroyed at the end of this statement, before the load
    // opens the same file.
    SaveSession(api_, kPid, space_).SaveTo(file, range);
    // Wipes the range, so a load that did nothing would fail the comparison below.
    Process().Poke(range.first, ByteVector(RangeSize(space_, range), 0x00));
    EXPECT_EQ(LoadSession(api_, kPid, space_).LoadFrom(file, range), LoadOutcome::Loaded);
    EXPECT_TRUE(Process().Peek(range.first, static_cast<std::uint32_t>(RangeSize(space_, range))) ==
                before);
}

}  // namespace
}  // namespace kova::edit
