// A target's modules from its regions as the simulated backend describes
// them, and the three ways to them: by name, by address and as name+offset.
#include "target/module_table.h"

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/simulated_process_api.h"

// For readable failures; static, so that no other test's may clash.
namespace kova {
static void PrintTo(const AddressRange& range, std::ostream* out) {
    *out << std::hex << range.first << "-" << range.last << std::dec;
}
}  // namespace kova

namespace kova::target {

static void PrintTo(const Module& module, std::ostream* out) {
    *out << module.name << " (" << module.path << ") at " << std::hex << module.base << std::dec
         << ":";
    for (const AddressRange& range : module.ranges) {
        *out << " ";
        PrintTo(range, out);
    }
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr ProcessId kPid = 40;

// A mapping as a test gives it: empty name for anonymous memory.
struct Mapping {
    Address base;
    std::uint32_t size;
    std::uint32_t protect;
    std::string name;
    std::uint32_t state = MEM_COMMIT;
};

AddressSpace Wide(ProcessApi& api) {
    return ViewSpace(api, ViewWidth::Bits64);
}

ModuleTable ReadModules(SimulatedProcessApi& api, const std::vector<Mapping>& mappings,
                        const AddressSpace& space) {
    SimulatedProcess& process = api.AddProcess(kPid, "t");
    for (const Mapping& m : mappings) {
        process.AddRegion(m.base, m.size, m.state == MEM_COMMIT ? m.protect : 0, m.state);
        process.NameRegion(m.base, m.name);
    }
    const HANDLE handle = api.OpenProcess(kAccessRead, kPid, space);
    ModuleTable table = ModuleTable::Read(api, handle, space);
    api.CloseHandle(handle);
    return table;
}

// A program, its libraries and what lies between them, as a 64-bit Linux
// process maps them.
constexpr Address kGame = 0x555555554000;
constexpr Address kHeap = kGame + 0x10000;
constexpr Address kLibFooB = 0x7FFFF7C00000;
constexpr Address kLibc = 0x7FFFF7D80000;
constexpr Address kLibFooA = 0x7FFFF7E00000;
constexpr Address kPlugin = 0x7FFFF7F00000;

const std::vector<Mapping> kLayout = {
    {kGame, 0x1000, PAGE_READONLY, "/usr/games/ninvaders"},
    {kGame + 0x1000, 0x2000, PAGE_EXECUTE_READ, "/usr/games/ninvaders"},
    {kGame + 0x3000, 0x1000, PAGE_NOACCESS, "/usr/games/ninvaders"},
    {kGame + 0x4000, 0x1000, PAGE_READWRITE, "/usr/games/ninvaders"},
    {kGame + 0x5000, 0x3000, PAGE_READWRITE, ""},  // its zeroed data
    {kHeap, 0x21000, PAGE_READWRITE, "[heap]"},
    {kHeap + 0x21000, 0x1000, PAGE_READWRITE, ""},  // after [heap]: nobody's
    {kLibFooB, 0x2000, PAGE_READONLY, "/opt/b/libfoo.so"},
    {kLibc, 0x28000, PAGE_READONLY, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
    {kLibc + 0x28000, 0x1000, PAGE_EXECUTE_READ, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
    {kLibc + 0x29000, 0x1000, PAGE_READWRITE, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
    {kLibc + 0x2B000, 0x2000, PAGE_READWRITE, ""},  // a page apart: nobody's
    {kLibFooA, 0x2000, PAGE_READONLY, "/opt/a/libfoo.so"},
    {kPlugin, 0x1000, PAGE_EXECUTE_READ, "/tmp/plugin.so (deleted)"},
    {kPlugin + 0x1000, 0x1000, PAGE_READWRITE, ""},
    {0x7FFFF7FC0000, 0x2000, PAGE_EXECUTE_READ, "[vdso]"},
    {0x7FFFFFFDD000, 0x21000, PAGE_READWRITE, "[stack]"},
};

class ModuleTableTest : public ::testing::Test {
  protected:
    ModuleTableTest() : table_(ReadModules(api_, kLayout, Wide(api_))) {}

    // The path of the module holding the address; empty for none.
    std::string HoldingPath(Address address) const {
        const Module* module = table_.Holding(address);
        return module != nullptr ? module->path : "";
    }

    SimulatedProcessApi api_;
    ModuleTable table_;
};

TEST_F(ModuleTableTest, EachFileIsOneModuleWithItsGapsAndTheZeroedMappingRightAfterIt) {
    const std::vector<Module> expected = {
        {"ninvaders",
         "/usr/games/ninvaders",
         kGame,
         {{kGame, kGame + 0xFFF},
          {kGame + 0x1000, kGame + 0x2FFF},
          {kGame + 0x3000, kGame + 0x3FFF},
          {kGame + 0x4000, kGame + 0x4FFF},
          {kGame + 0x5000, kGame + 0x7FFF}}},
        {"libfoo.so", "/opt/b/libfoo.so", kLibFooB, {{kLibFooB, kLibFooB + 0x1FFF}}},
        {"libc.so.6",
         "/usr/lib/x86_64-linux-gnu/libc.so.6",
         kLibc,
         {{kLibc, kLibc + 0x27FFF},
          {kLibc + 0x28000, kLibc + 0x28FFF},
          {kLibc + 0x29000, kLibc + 0x29FFF}}},
        {"libfoo.so", "/opt/a/libfoo.so", kLibFooA, {{kLibFooA, kLibFooA + 0x1FFF}}},
        {"plugin.so",
         "/tmp/plugin.so",
         kPlugin,
         {{kPlugin, kPlugin + 0xFFF}, {kPlugin + 0x1000, kPlugin + 0x1FFF}}},
    };
    EXPECT_THAT(table_.Modules(), ElementsAreArray(expected));
}

TEST(ModuleTableRead, AnAnonymousMappingJoinsOnlyWhereTheFilesLastMappingEnds) {
    constexpr Address kLib = 0x7F0000000000;
    const std::string lib = "/usr/lib/libx.so";
    const struct {
        const char* what;
        std::vector<Mapping> mappings;
        std::vector<AddressRange> ranges;  // of libx.so
    } cases[] = {
        {"right after",
         {{kLib, 0x1000, PAGE_READONLY, lib}, {kLib + 0x1000, 0x2000, PAGE_READWRITE, ""}},
         {{kLib, kLib + 0xFFF}, {kLib + 0x1000, kLib + 0x2FFF}}},
        {"inaccessible, right after",
         {{kLib, 0x1000, PAGE_READONLY, lib}, {kLib + 0x1000, 0x1000, PAGE_NOACCESS, ""}},
         {{kLib, kLib + 0xFFF}, {kLib + 0x1000, kLib + 0x1FFF}}},
        {"only the first of two",
         {{kLib, 0x1000, PAGE_READONLY, lib},
          {kLib + 0x1000, 0x1000, PAGE_READWRITE, ""},
          {kLib + 0x2000, 0x1000, PAGE_NOACCESS, ""}},
         {{kLib, kLib + 0xFFF}, {kLib + 0x1000, kLib + 0x1FFF}}},
        {"a page after",
         {{kLib, 0x1000, PAGE_READONLY, lib}, {kLib + 0x2000, 0x1000, PAGE_READWRITE, ""}},
         {{kLib, kLib + 0xFFF}}},
        {"after a [heap] right after",
         {{kLib, 0x1000, PAGE_READONLY, lib},
          {kLib + 0x1000, 0x1000, PAGE_READWRITE, "[heap]"},
          {kLib + 0x2000, 0x1000, PAGE_READWRITE, ""}},
         {{kLib, kLib + 0xFFF}}},
        {"reserved, right after",
         {{kLib, 0x1000, PAGE_READONLY, lib}, {kLib + 0x1000, 0x1000, 0, "", MEM_RESERVE}},
         {{kLib, kLib + 0xFFF}}},
        {"after a mapping that is not the file's last, with a gap to the next",
         {{kLib, 0x1000, PAGE_READONLY, lib},
          {kLib + 0x1000, 0x1000, PAGE_READWRITE, ""},
          {kLib + 0x4000, 0x1000, PAGE_READONLY, lib}},
         {{kLib, kLib + 0xFFF}, {kLib + 0x4000, kLib + 0x4FFF}}},
        // Wine maps a Windows program's header and some sections from its
        // file and copies the others into anonymous memory between them.
        {"between two mappings of the file without a gap, as Wine's sections",
         {{kLib, 0x1000, PAGE_READONLY, lib},
          {kLib + 0x1000, 0x7000, PAGE_EXECUTE_READ, ""},
          {kLib + 0x8000, 0x1000, PAGE_READWRITE, ""},
          {kLib + 0x9000, 0x1000, PAGE_READONLY, lib},
          {kLib + 0xA000, 0x1000, PAGE_READONLY, ""}},
         {{kLib, kLib + 0xFFF},
          {kLib + 0x1000, kLib + 0x7FFF},
          {kLib + 0x8000, kLib + 0x8FFF},
          {kLib + 0x9000, kLib + 0x9FFF},
          {kLib + 0xA000, kLib + 0xAFFF}}},
        {"between two mappings of the file with another file between",
         {{kLib, 0x1000, PAGE_READONLY, lib},
          {kLib + 0x1000, 0x1000, PAGE_READWRITE, ""},
          {kLib + 0x2000, 0x1000, PAGE_READONLY, "/usr/lib/other.so"},
          {kLib + 0x3000, 0x1000, PAGE_READWRITE, ""},
          {kLib + 0x4000, 0x1000, PAGE_READONLY, lib}},
         {{kLib, kLib + 0xFFF}, {kLib + 0x4000, kLib + 0x4FFF}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedProcessApi api;
        const ModuleTable table = ReadModules(api, c.mappings, Wide(api));
        const Module* module = table.Find("libx.so");
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->base, kLib);
        EXPECT_THAT(module->ranges, ElementsAreArray(c.ranges));
    }
}

TEST(ModuleTableRead, TheWalkStaysInsideTheViewAndNeedsAFirstDescription) {
    SimulatedProcessApi api;
    const ModuleTable narrow =
        ReadModules(api,
                    {{0x00400000, 0x1000, PAGE_READONLY, "/w/drive_c/game.exe"},
                     {0x7F0000000000, 0x1000, PAGE_READONLY, "/usr/lib/libc.so.6"}},
                    ViewSpace(api, ViewWidth::Bits32));
    ASSERT_EQ(narrow.Modules().size(), 1u);
    EXPECT_EQ(narrow.Modules()[0].name, "game.exe");

    EXPECT_THAT(ModuleTable::Read(api, 0x999, Wide(api)).Modules(), IsEmpty());
}

TEST(ModuleTableFind, ExactNameFirstAndCaseOnlyForWindowsImages) {
    const ModuleTable table({
        {"Game.EXE", "/w/drive_c/Game.EXE", 0x00400000, {{0x00400000, 0x00400FFF}}},
        {"KERNEL32.dll", "/w/system32/KERNEL32.dll", 0x7B000000, {{0x7B000000, 0x7B000FFF}}},
        {"kernel32.dll", "/usr/lib/wine/kernel32.dll", 0x7C000000, {{0x7C000000, 0x7C000FFF}}},
        {"libGL.so.1", "/usr/lib/libGL.so.1", 0x7D000000, {{0x7D000000, 0x7D000FFF}}},
        {"readme.TXT", "/data/readme.TXT", 0x7E000000, {{0x7E000000, 0x7E000FFF}}},
    });
    const struct {
        const char* asked;
        std::optional<Address> base;  // of the module found
    } cases[] = {
        {"Game.EXE", 0x00400000},     {"game.exe", 0x00400000},     {"GAME.Exe", 0x00400000},
        {"kernel32.dll", 0x7C000000},  // exactly so, though another lies lower
        {"Kernel32.DLL", 0x7B000000},  // the lower of the two that differ in case
        {"libGL.so.1", 0x7D000000},   {"libgl.so.1", std::nullopt}, {"readme.TXT", 0x7E000000},
        {"README.txt", std::nullopt}, {"Game", std::nullopt},       {"game.exe ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const Module* found = table.Find(c.asked);
        EXPECT_EQ(found != nullptr ? std::optional<Address>(found->base) : std::nullopt, c.base);
    }
}

TEST(ModuleTableFind, EveryWindowsImageExtensionAndNoOtherIgnoresCase) {
    const struct {
        std::string extension;
        bool ignoresCase;
    } cases[] = {
        {".exe", true},  {".dll", true},  {".sys", true},    {".drv", true}, {".ocx", true},
        {".cpl", true},  {".scr", true},  {".acm", true},    {".ax", true},  {".so", false},
        {".txt", false}, {".axe", false}, {".exe.1", false}, {"exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        std::string upper = "Part" + c.extension;
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        const ModuleTable table({{upper, "/w/" + upper, 0x10000000, {{0x10000000, 0x10000FFF}}}});
        EXPECT_EQ(table.Find("part" + c.extension) != nullptr, c.ignoresCase);
        EXPECT_NE(table.Find(upper), nullptr);
    }
}

TEST_F(ModuleTableTest, HoldingFindsTheModuleAtEveryEdgeOfItsRanges) {
    const std::string game = "/usr/games/ninvaders";
    const std::string libc = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    const struct {
        Address address;
        std::string path;  // empty: none
    } cases[] = {
        {0, ""},
        {kGame - 1, ""},
        {kGame, game},
        {kGame + 0xFFF, game},
        {kGame + 0x1000, game},
        {kGame + 0x3000, game},  // the inaccessible gap
        {kGame + 0x5000, game},  // the zeroed data
        {kGame + 0x7FFF, game},
        {kGame + 0x8000, ""},
        {kHeap, ""},
        {kHeap + 0x21000, ""},
        {kLibFooB + 0x1FFF, "/opt/b/libfoo.so"},
        {kLibc - 1, ""},
        {kLibc, libc},
        {kLibc + 0x29FFF, libc},
        {kLibc + 0x2A000, ""},
        {kLibc + 0x2B000, ""},
        {kLibFooA, "/opt/a/libfoo.so"},
        {kPlugin + 0x1FFF, "/tmp/plugin.so"},
        {kPlugin + 0x2000, ""},
        {0x7FFFFFFFE000, ""},
        {~Address{0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address);
        EXPECT_EQ(HoldingPath(c.address), c.path);
    }
}

TEST_F(ModuleTableTest, ModuleRelativeGivesTheNameAndOffsetThatFindTheAddressAgain) {
    const struct {
        Address address;
        std::string module;
        std::int64_t offset;
    } cases[] = {
        {kGame, "ninvaders", 0},
        {kGame + 0x3010, "ninvaders", 0x3010},
        {kGame + 0x7FFF, "ninvaders", 0x7FFF},
        {kLibc + 0x28123, "libc.so.6", 0x28123},
        {kLibFooB + 0x10, "libfoo.so", 0x10},
        {kPlugin + 0x1800, "plugin.so", 0x1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address);
        const std::optional<AddressExpression> expression = ModuleRelative(table_, c.address);
        ASSERT_TRUE(expression);
        AddressExpression expected;
        expected.module = c.module;
        expected.offset = c.offset;
        EXPECT_EQ(*expression, expected);
        const Module* found = table_.Find(expression->module);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->base + static_cast<Address>(expression->offset), c.address);
    }
}

TEST_F(ModuleTableTest, ModuleRelativeRefusesAddressesItsNameWouldNotFind) {
    // Outside every module, and in the libfoo.so a name does not reach: it
    // finds the lower one.
    for (const Address address : {kHeap + 0x10, kLibc + 0x2B000, kLibFooA + 0x10, Address{0}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << address);
        EXPECT_EQ(ModuleRelative(table_, address), std::nullopt);
    }
}

TEST(ModuleRelative, OnlyNamesAnExpressionCanWrite) {
    const struct {
        std::string name;
        bool written;
    } cases[] = {
        {"ld-linux-x86-64.so.2", true},
        {"with blank.so", true},
        {"[brackets]+1.so", true},
        {"\xC3\xBC"
         "ber.so",
         true},
        {"", false},
        {"say \"hi\".so", false},
        {"tab\t.so", false},
        {"del\x7F.so", false},
        {std::string("nul\0.so", 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModuleTable table(
            {{c.name, "/lib/" + c.name, 0x10000000, {{0x10000000, 0x10000FFF}}}});
        EXPECT_EQ(ModuleRelative(table, 0x10000010).has_value(), c.written);
    }
}

}  // namespace
}  // namespace kova::target
