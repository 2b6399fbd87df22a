/*
 * Feeds text in the format of /proc maps files to ParseMaps, with 4 GiB as the end of the view,
 * and compares the mappings that come back field by field. Those mappings are then the input for
 * the rest: ProtectionOf turns the permission letters into a Windows page protection, and
 * DescribeRegion answers a query for one address from the sorted list. No process is involved, so
 * each expected value can be worked out from the text in the test itself.
 */
#include "target/linux_maps.h"

#include <gtest/gtest.h>

namespace kova::target {
namespace {

// Inclusive: the last byte of the page at 0xFFFFD000, so a region cut at this limit ends at
// 0xFFFFE000.
constexpr std::uint32_t kMaxAppAddress = 0xFFFFDFFF;
// The maps as the 32-bit view sees them: nothing at or past 4 GiB.
constexpr Address kEnd32 = SpaceEnd(ViewWidth::Bits32);

TEST(ParseMaps, KeepsWhatLiesBelow4GiBWithPathsAsWritten) {
    // Nine lines, of which six remain. The last three start past 4 GiB and are dropped, while the
    // sixth starts below it and must be kept in part. The final line has no newline.
    const std::string_view text =
        "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon\n"
        "00e03000-00e24000 rw-p 00000000 00:00 0           [heap]\n"
        "10000000-10001000 rw-s 00000000 00:05 1234        /dev/shm/name with  spaces\n"
        "10001000-10002000 r--p 00002000 08:02 99          /tmp/gone (deleted)\n"
        "10002000-10003000 ---p 00000000 00:00 0 \n"
        "fffff000-100002000 rw-p 00000000 00:00 0 \n"
        "7f8c3a000000-7f8c3a021000 rw-p 00000000 00:00 0 \n"
        "7ffc5d8f1000-7ffc5d912000 rw-p 00000000 00:00 0                          [stack]\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]";
    const std::vector<Mapping> maps = ParseMaps(text, kEnd32);
    ASSERT_EQ(maps.size(), 6u);

    EXPECT_EQ(maps[0].start, 0x400000u);
    EXPECT_EQ(maps[0].end, 0x452000u);
    EXPECT_TRUE(maps[0].read && !maps[0].write && maps[0].execute && !maps[0].shared);
    EXPECT_EQ(maps[0].inode, 173521u);
    EXPECT_EQ(maps[0].path, "/usr/bin/dbus-daemon");
    EXPECT_TRUE(maps[0].FileBacked());

    EXPECT_EQ(maps[1].path, "[heap]");
    EXPECT_FALSE(maps[1].FileBacked());

    EXPECT_EQ(maps[2].path, "/dev/shm/name with  spaces");
    EXPECT_TRUE(maps[2].shared);

    // The " (deleted)" suffix is taken off the path and kept as the flag, whereas the double blank
    // in the path before it belongs to the name and stays.
    EXPECT_EQ(maps[3].path, "/tmp/gone");
    EXPECT_TRUE(maps[3].deleted);
    EXPECT_EQ(maps[3].offset, 0x2000u);

    EXPECT_EQ(maps[4].path, "");
    EXPECT_FALSE(maps[4].read || maps[4].write || maps[4].execute);

    EXPECT_EQ(maps[5].start, 0xFFFFF000u);
    // The line says 0x100002000; the end is cut to 0x100000000, which leaves one page of three.
    EXPECT_EQ(maps[5].end, kEnd32);
}

TEST(ParseMaps, SkipsMalformedLinesAndKeepsTheirNeighbours) {
    // Apart from the empty and the garbage line, each breaks one rule: both ends present, end
    // above start, both ends on a page boundary, exactly four known permission letters, all the
    // number fields there and readable. The last has an end too large for 64 bits, which must be
    // rejected, not wrapped or cut to the view.
    const std::string_view bad[] = {
        "",
        "garbage",
        "10000000 r--p 00000000 00:00 0",
        "10001000-10000000 r--p 00000000 00:00 0",
        "10000000-10000000 r--p 00000000 00:00 0",
        "10000800-10001000 r--p 00000000 00:00 0",
        "10000000-10001800 r--p 00000000 00:00 0",
        "10000000-10001000 rwq- 00000000 00:00 0",
        "10000000-10001000 r--p 00000000 00:00",
        "10000000-10001000 r--p zz 00:00 0",
        "1000000g-10001000 r--p 00000000 00:00 0",
        "-10001000 r--p 00000000 00:00 0",
        "10000000-10001000 r--px 00000000 00:00 0",
        "10000000-1ffffffffffffffffffff r--p 00000000 00:00 0",
    };
    for (const std::string_view line : bad) {
        SCOPED_TRACE(line);
        // The bad line stands between two good ones, so a parser that gave up at it would lose the
        // second mapping, and one that accepted it would return three.
        const std::string text = "00010000-00011000 r--p 00000000 00:00 0\n" + std::string(line) +
                                 "\n20000000-20001000 rw-p 00000000 00:00 0";
        const std::vector<Mapping> maps = ParseMaps(text, kEnd32);
        ASSERT_EQ(maps.size(), 2u);
        EXPECT_EQ(maps[0].start, 0x10000u);
        EXPECT_EQ(maps[1].start, 0x20000000u);
    }
}

TEST(ParseMaps, SortsAndDropsOverlapsWhateverTheOrder) {
    const std::vector<Mapping> maps = ParseMaps(
        "30000000-30002000 r--p 00000000 00:00 0\n"
        "10000000-10001000 r--p 00000000 00:00 0\n"
        "30001000-30003000 rw-p 00000000 00:00 0\n"
        "20000000-20001000 r--p 00000000 00:00 0\n",
        kEnd32);
    // 0x30001000-0x30003000 overlaps the mapping that starts before it and is dropped whole. The
    // part from 0x30002000 on is not kept as a region of its own.
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[0].start, 0x10000000u);
    EXPECT_EQ(maps[1].start, 0x20000000u);
    EXPECT_EQ(maps[2].start, 0x30000000u);
    EXPECT_EQ(maps[2].end, 0x30002000u);
}

TEST(ProtectionOf, NamesEveryPermissionSet) {
    // Windows has no protection for writing without reading, so -w- becomes read-write and -wx
    // execute-read-write. The shared letter makes no difference.
    const std::pair<std::string_view, std::uint32_t> cases[] = {
        {"---p", PAGE_NOACCESS},     {"r--p", PAGE_READONLY},
        {"rw-p", PAGE_READWRITE},    {"--xp", PAGE_EXECUTE},
        {"r-xp", PAGE_EXECUTE_READ}, {"rwxp", PAGE_EXECUTE_READWRITE},
        {"-w-p", PAGE_READWRITE},    {"-wxp", PAGE_EXECUTE_READWRITE},
        {"rw-s", PAGE_READWRITE},
    };
    for (const auto& [perms, protect] : cases) {
        const std::vector<Mapping> maps =
            ParseMaps("10000000-10001000 " + std::string(perms) + " 00000000 00:00 0\n", kEnd32);
        ASSERT_EQ(maps.size(), 1u) << perms;
        EXPECT_EQ(ProtectionOf(maps[0]), protect) << perms;
    }
}

class DescribeRegionTest : public testing::Test {
  protected:
    // Covers the shapes a query can meet: a gap at address 0, two mappings that touch at 0x12000,
    // a long gap from 0x13000, two more that touch at 0xFFFFF000, and a last one that ParseMaps
    // cuts at 4 GiB.
    const std::vector<Mapping> maps_ = ParseMaps(
        "00010000-00012000 r--p 00000000 00:00 0\n"
        "00012000-00013000 rw-p 00000000 08:01 5     /lib/x.so\n"
        "fffef000-fffff000 r-xp 00000000 00:00 0\n"
        "fffff000-100001000 rw-p 00000000 00:00 0\n",
        kEnd32);
};

TEST_F(DescribeRegionTest, DescribesMappingsAndGapsWithinTheApplicationRange) {
    // The fields of RegionInfo a case checks; the name is not among them.
    struct Described {
        Address BaseAddress;
        Address RegionSize;
        std::uint32_t State;
        std::uint32_t Protect;
    };
    struct Case {
        std::uint32_t address;
        std::uint32_t maxApp;
        Described expected;
    };
    // A region starts at the page of the queried address, not at the start of its mapping: 0x11234
    // gives 0x11000, and 0x1000 bytes remain up to the mapping's end at 0x12000. For 0xFFFFDFFF
    // the page is 0xFFFFD000; the mapping runs on to 0xFFFFF000, but the limit ends the region at
    // 0xFFFFE000.
    const Case cases[] = {
        {0x0, kMaxAppAddress, {0x0, 0x10000, MEM_FREE, PAGE_NOACCESS}},
        {0x11234, kMaxAppAddress, {0x11000, 0x1000, MEM_COMMIT, PAGE_READONLY}},
        // Adjacent mappings stay separate regions.
        {0x12000, kMaxAppAddress, {0x12000, 0x1000, MEM_COMMIT, PAGE_READWRITE}},
        {0x13000, kMaxAppAddress, {0x13000, 0xFFFEF000 - 0x13000, MEM_FREE, PAGE_NOACCESS}},
        // Cut at the highest application address...
        {kMaxAppAddress,
         kMaxAppAddress,
         {0xFFFEF000 + 0xE000, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READ}},
        // ...and a gap reaching past it ends there too.
        {0x13000, 0x7FFEFFFF, {0x13000, 0x7FFF0000 - 0x13000, MEM_FREE, PAGE_NOACCESS}},
        // With the whole space allowed, the mapping crossing 4 GiB ends there.
        {0xFFFFFFFF, 0xFFFFFFFF, {0xFFFFF000, 0x1000, MEM_COMMIT, PAGE_READWRITE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " max " << c.maxApp);
        const std::optional<RegionInfo> info = DescribeRegion(maps_, c.address, c.maxApp);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->BaseAddress, c.expected.BaseAddress);
        EXPECT_EQ(info->RegionSize, c.expected.RegionSize);
        EXPECT_EQ(info->State, c.expected.State);
        EXPECT_EQ(info->Protect, c.expected.Protect);
    }
}

TEST_F(DescribeRegionTest, NothingAboveTheHighestApplicationAddress) {
    // 0xFFFFE000 lies inside the mapping that ends at 0xFFFFF000, so the limit decides here, not
    // the lack of a mapping.
    EXPECT_FALSE(DescribeRegion(maps_, kMaxAppAddress + 1, kMaxAppAddress));
    EXPECT_FALSE(DescribeRegion(maps_, 0xFFFFFFFF, kMaxAppAddress));
    // Without mappings, everything up to the limit would be one gap; the first address past it
    // still gives nothing.
    EXPECT_FALSE(DescribeRegion({}, 0x20000, 0x1FFFF));
}

TEST_F(DescribeRegionTest, WalkIsContiguousAndEndsAtTheTop) {
    for (const std::uint32_t maxApp : {kMaxAppAddress, 0xFFFFFFFFu, 0x12FFFu}) {
        SCOPED_TRACE(maxApp);
        // 64 bits wide, because with the limit 0xFFFFFFFF the walk ends at 0x100000000, which
        // would wrap to 0 in 32 bits and start the walk again.
        std::uint64_t address = 0;
        int regions = 0;
        while (address <= maxApp && regions < 100) {
            const auto info = DescribeRegion(maps_, address, maxApp);
            if (!info) {
                break;
            }
            // The walk queries the address where the last region ended, a page boundary, so the
            // next region must begin exactly there, with no hole or overlap.
            ASSERT_EQ(info->BaseAddress, address);
            ASSERT_GT(info->RegionSize, 0u);
            address += info->RegionSize;
            ++regions;
        }
        // Also catches a walk that broke off early or ran into the bound of 100 regions. With the
        // limit 0x12FFF it takes three regions, 0 to 0x10000, to 0x12000 and to 0x13000.
        EXPECT_EQ(address, std::uint64_t{maxApp} + 1);
    }
}

}  // namespace
}  // namespace kova::target
