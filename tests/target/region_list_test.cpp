/*
 * Checks how ListRegions walks a process description by description, and how FirstMappedAddress
 * finds a mapping from a given address on. Three backends feed the walk: the simulated one for
 * ordinary layouts, a scripted one for descriptions a real system would not give, and the Linux
 * one against a running demo process. Listed regions pass through Texts and are compared as text,
 * in address order. The AddressSpace is built from the bounds before a walk, since it sets where
 * the walk starts and which ends still count.
 */
#include "target/region_list.h"

#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/codecs.h"
#include "core/range_text.h"
#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/simulated_process_api.h"
#include "tools/demo_layout.h"

namespace kova::target {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The 32-bit view with the given bounds.
AddressSpace Space32(AddressBounds bounds) {
    return AddressSpace(ViewWidth::Bits32, bounds);
}

// The regions as the Jump list shows them.
std::vector<std::string> Texts(const AddressSpace& space, const std::vector<Region>& regions) {
    std::vector<std::string> texts;
    for (const Region& region : regions) {
        // The text holds the first address, the last address and the size. A region at 0x00400000
        // of 0x10000 bytes gives 00400000-0040FFFF(00010000), so the second number is inclusive
        // and a comparison catches a wrong start, end or size.
        texts.push_back(MakeRangeText(space, region.range));
    }
    return texts;
}

struct GivenRegion {
    std::uint32_t base;
    std::uint32_t size;
    std::uint32_t protect;
    // Rows that leave the state out mean committed memory, so a reserved region has to say so.
    std::uint32_t state = MEM_COMMIT;
};

// One simulated layout, the highest application address to walk it under, and the entries expected
// in order.
struct WalkCase {
    const char* what;
    std::vector<GivenRegion> regions;
    std::uint32_t maxAppAddress;
    std::vector<std::string> entries;
};

// The end compared with the top is exclusive, and it must be strictly below. A region at
// 0x004F0000 of 0x10000 bytes ends at 0x00500000: with the top at 0x00500000 it is left out, with
// 0x00500001 it is listed. A region that starts below the lowest address is cut, not dropped:
// 0x00001000 to 0x00020000 becomes 00010000-0001FFFF. The adjacent regions are given out of order,
// so the expected order must come from the addresses.
TEST(ListRegions, ListsCommittedAccessibleRegionsThatEndBelowTheTop) {
    constexpr std::uint32_t kTop = 0xFFFFDFFF;
    const WalkCase cases[] = {
        {"nothing mapped", {}, kTop, {}},
        {"committed read-write",
         {{0x00400000, 0x10000, PAGE_READWRITE}},
         kTop,
         {"00400000-0040FFFF(00010000)"}},
        {"no access", {{0x00400000, 0x1000, PAGE_NOACCESS}}, kTop, {}},
        {"guard page",
         {{0x00400000, 0x1000, PAGE_GUARD | PAGE_READONLY}},
         kTop,
         {"00400000-00400FFF(00001000)"}},
        {"execute only: no other bit is tested",
         {{0x00400000, 0x1000, PAGE_EXECUTE}},
         kTop,
         {"00400000-00400FFF(00001000)"}},
        {"reserved", {{0x00400000, 0x1000, 0, MEM_RESERVE}}, kTop, {}},
        {"adjacent regions stay apart, in address order",
         {{0x00401000, 0x2000, PAGE_EXECUTE_READ},
          {0x00400000, 0x1000, PAGE_READONLY},
          {0x00403000, 0x1000, PAGE_NOACCESS},
          {0x00404000, 0x1000, PAGE_READWRITE}},
         kTop,
         {"00400000-00400FFF(00001000)", "00401000-00402FFF(00002000)",
          "00404000-00404FFF(00001000)"}},
        {"end equal to the top", {{0x004F0000, 0x10000, PAGE_READWRITE}}, 0x00500000, {}},
        {"end one below the top",
         {{0x004F0000, 0x10000, PAGE_READWRITE}},
         0x00500001,
         {"004F0000-004FFFFF(00010000)"}},
        {"crossing the top", {{0x004F0000, 0x20000, PAGE_READWRITE}}, 0x00500000, {}},
        {"below the lowest address, from its start on",
         {{0x00001000, 0x1F000, PAGE_READWRITE}},
         kTop,
         {"00010000-0001FFFF(00010000)"}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedProcessApi api;
        // The bounds have to be set before the address space below is built, because it takes its
        // limits from what the api reports at that point.
        api.SetSystemBounds(0x10000, c.maxAppAddress);
        SimulatedProcess& process = api.AddProcess(8, "t.exe");
        for (const GivenRegion& r : c.regions) {
            process.AddRegion(r.base, r.size, r.protect, r.state);
        }
        const AddressSpace space = Space32(api.ApplicationAddressBounds(ViewWidth::Bits32));
        const HANDLE handle = api.OpenProcess(kAccessRead, 8, space);
        EXPECT_THAT(Texts(space, ListRegions(api, handle, space)), ElementsAreArray(c.entries));
    }
}

TEST(ListRegions, HandleThatDescribesNothingListsNothing) {
    SimulatedProcessApi api;
    api.AddProcess(8, "t.exe").AddRegion(0x00400000, 0x1000, PAGE_READWRITE);
    // The process does have a listable region, so an empty result comes from the handle 0x999,
    // which no OpenProcess call returned here.
    EXPECT_THAT(ListRegions(api, 0x999, Space32(api.ApplicationAddressBounds(ViewWidth::Bits32))),
                IsEmpty());
}

// Whether a process maps anything at or above 4 GiB decides its view: found
// wherever the mapping lies in the wide view's space, whatever its access.
TEST(FirstMappedAddress, FindsTheFirstMappingFromAnAddressOn) {
    // The search starts here, so a mapping that ends exactly at 4 GiB must not count. The row with
    // 0xFFFFE000 tests that: its 0x2000 bytes end at 0x100000000, and nothing is found.
    constexpr Address k4GiB = 0x100000000;
    struct Case {
        const char* what;
        std::vector<std::pair<Address, std::uint32_t>> regions;  // base, state
        std::optional<Address> first;
    };
    const Case cases[] = {
        {"nothing mapped", {}, std::nullopt},
        {"only below 4 GiB", {{0x10000000, MEM_COMMIT}, {0xFFFFE000, MEM_COMMIT}}, std::nullopt},
        {"a page right at 4 GiB", {{0x10000000, MEM_COMMIT}, {k4GiB, MEM_COMMIT}}, k4GiB},
        {"a stack near the top",
         {{0x400000, MEM_COMMIT}, {0x7FFFFFFDE000, MEM_COMMIT}},
         0x7FFFFFFDE000},
        {"reserved memory counts", {{0x555555554000, MEM_RESERVE}}, 0x555555554000},
        {"the first of several",
         {{0x7F0000000000, MEM_COMMIT}, {0x140000000, MEM_COMMIT}},
         0x140000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedProcessApi api;
        SimulatedProcess& process = api.AddProcess(8, "t");
        for (const auto& [base, state] : c.regions) {
            // Committed regions get PAGE_NOACCESS and reserved ones no protection, so none of them
            // would appear in ListRegions. FirstMappedAddress must still find them, since it asks
            // whether an address is mapped and not whether it can be used.
            process.AddRegion(base, 0x2000, state == MEM_COMMIT ? PAGE_NOACCESS : 0, state);
        }
        // The 64-bit view is needed here: the addresses looked for lie above what a 32-bit view
        // can hold.
        const AddressSpace wide(ViewWidth::Bits64, api.ApplicationAddressBounds(ViewWidth::Bits64));
        const HANDLE handle = api.OpenProcess(kAccessRead, 8, wide);
        EXPECT_EQ(FirstMappedAddress(api, handle, wide, k4GiB), c.first);
        api.CloseHandle(handle);
    }
}

TEST(FirstMappedAddress, AMappingThatRunsOverTheStartCountsFromThere) {
    SimulatedProcessApi api;
    // The region covers 0xFFFFD000 to 0x100001000, so it begins below the start of the search and
    // ends above it. The answer is the start itself, 0x100000000, and not the region's base, which
    // would lie below 4 GiB.
    api.AddProcess(8, "t").AddRegion(0xFFFFD000, 0x4000, PAGE_READWRITE);
    const AddressSpace wide(ViewWidth::Bits64, api.ApplicationAddressBounds(ViewWidth::Bits64));
    const HANDLE handle = api.OpenProcess(kAccessRead, 8, wide);
    EXPECT_EQ(FirstMappedAddress(api, handle, wide, 0x100000000), 0x100000000u);
    EXPECT_EQ(FirstMappedAddress(api, 0x999, wide, 0x100000000), std::nullopt)
        << "a handle that describes nothing maps nothing";
}

// A system whose descriptions are given by address, to reach what a real
// one does not report: failures mid-walk, empty regions, regions past 4 GiB.
// After a bounded number of queries it describes nothing more, so a walk
// that goes in circles ends with too many entries instead of hanging.
class ScriptedRegions : public ProcessApi {
  public:
    // Keyed by the exact address a query must use. An address inside a region but not at its base
    // finds nothing, so a walk that steps to a wrong address ends early and the comparison shows
    // it.
    std::map<Address, RegionInfo> descriptions;
    std::vector<Address> queried;

    std::optional<RegionInfo> VirtualQueryEx(HANDLE, Address address) override {
        // Recorded before the lookup, so a query that fails is in the list too. The expected lists
        // rely on this, as with 0x11000 after a region that ends there.
        queried.push_back(address);
        const auto found = descriptions.find(address);
        // The current query is already counted, so the first 50 can be answered and the 51st gets
        // nothing even if its address is described.
        if (queried.size() > 50 || found == descriptions.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    HANDLE OpenProcess(std::uint32_t, std::uint32_t, const AddressSpace&) override {
        return kNoHandle;
    }
    std::uint32_t ReadProcessMemory(HANDLE, Address, std::span<std::uint8_t>) override { return 0; }
    std::uint32_t WriteProcessMemory(HANDLE, Address, std::span<const std::uint8_t>) override {
        return 0;
    }
    bool CloseHandle(HANDLE) override { return false; }
    // Gives empty bounds, so tests with this backend build their address space from literal bounds
    // instead.
    AddressBounds ApplicationAddressBounds(ViewWidth) override { return {}; }
    bool SetPriorityClass(std::uint32_t) override { return false; }
    bool HasProcessSnapshot() override { return false; }
    std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override { return std::nullopt; }
};

RegionInfo Described(Address base, Address size, std::uint32_t state, std::uint32_t protect) {
    return {
        .BaseAddress = base, .RegionSize = size, .State = state, .Protect = protect, .Name = {}};
}

// Each row checks the entries and also the addresses asked for, because a walk can list the right
// regions and still step wrongly. The region at 0xFFFF0000 of 0x20000 bytes would end at 0x10000
// in 32 bits, which is where the walk began, so it must stop there instead of going round. With
// 0x10000 bytes the end is 0 in 32 bits, yet the region is listed as FFFF0000-FFFFFFFF. In the
// last row the first region ends at the top, 0x20000, and that address is still queried once.
TEST(ListRegions, EndsAtADescriptionThatFailsOrWouldNotMoveOnInside32Bits) {
    struct Case {
        const char* what;
        std::uint32_t maxAppAddress;
        std::vector<RegionInfo> script;
        std::vector<std::string> entries;
        std::vector<Address> queried;
    };
    const Case cases[] = {
        {"a failed description mid-walk keeps what was listed",
         0xFFFFDFFF,
         {Described(0x10000, 0x1000, MEM_COMMIT, PAGE_READWRITE)},
         {"00010000-00010FFF(00001000)"},
         {0x10000, 0x11000}},
        {"a region of size 0 is not listed",
         0xFFFFDFFF,
         {Described(0x10000, 0x1000, MEM_COMMIT, PAGE_READWRITE),
          Described(0x11000, 0, MEM_COMMIT, PAGE_READWRITE)},
         {"00010000-00010FFF(00001000)"},
         {0x10000, 0x11000}},
        {"a region running past 4 GiB is not listed",
         0xFFFFFFFF,
         {Described(0x10000, 0xFFFE0000, MEM_FREE, PAGE_NOACCESS),
          Described(0xFFFF0000, 0x20000, MEM_COMMIT, PAGE_READWRITE)},
         {},
         {0x10000, 0xFFFF0000}},
        {"a region ending at 4 GiB ends at 0 in 32 bits, then the walk stops",
         0xFFFFFFFF,
         {Described(0x10000, 0xFFFE0000, MEM_FREE, PAGE_NOACCESS),
          Described(0xFFFF0000, 0x10000, MEM_COMMIT, PAGE_READWRITE)},
         {"FFFF0000-FFFFFFFF(00010000)"},
         {0x10000, 0xFFFF0000}},
        {"the walk describes the address that reached the top, then stops",
         0x20000,
         {Described(0x10000, 0x10000, MEM_COMMIT, PAGE_READWRITE),
          Described(0x20000, 0x1000, MEM_COMMIT, PAGE_READWRITE)},
         {},
         {0x10000, 0x20000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRegions api;
        for (const RegionInfo& info : c.script) {
            // Stored under its own base, so two descriptions with the same base in one script
            // would leave only the later one.
            api.descriptions[info.BaseAddress] = info;
        }
        const AddressSpace space = Space32({0x10000, c.maxAppAddress});
        // The scripted backend ignores the handle, so this value needs no matching OpenProcess
        // call.
        EXPECT_THAT(Texts(space, ListRegions(api, 0x100, space)), ElementsAreArray(c.entries));
        EXPECT_THAT(api.queried, ElementsAreArray(c.queried));
    }
}

// The entries a walk of pid should give, read straight from its maps file:
// every mapping from the lowest application address of space on with some
// permission whose end lies below the highest.
std::vector<std::string> PredictFromMaps(pid_t pid, const AddressSpace& space) {
    const Address minAppAddress = space.Lowest();
    const Address maxAppAddress = space.Highest();
    std::vector<std::string> entries;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        char dash = 0;
        std::string permissions;
        // A maps line begins like 00400000-00401000 r--p, with hexadecimal numbers and no 0x. The
        // dash is read into its own character so that the second number starts right after it, and
        // the rest of the line is left unread.
        fields >> std::hex >> start >> dash >> end >> permissions;
        // Raising the start first lets the next check drop mappings that lie wholly below the
        // lowest address. With a lowest address of 0x10000, a mapping from 0x1000 to 0x8000 gets
        // the start 0x10000, which is past its end.
        start = std::max(start, minAppAddress);
        // Only the first three letters are the access rights; the fourth tells private from
        // shared, so both ---p and ---s are skipped.
        if (start >= end || start >= maxAppAddress || permissions.starts_with("---")) {
            continue;
        }
        // The end in a maps line is exclusive and must be strictly below the top, the same rule
        // the simulated cases check. The range text takes an inclusive last address, hence the end
        // minus one.
        if (end < maxAppAddress) {
            entries.push_back(MakeRangeText(space, {start, end - 1}));
        }
    }
    return entries;
}

TEST(ListRegionsOnLinux, WalkOfTheDemoTargetAgreesWithItsMaps) {
    test::DemoProcess demo;
    // Without a running demo there is neither a process to open nor a maps file to compare with,
    // so the test stops here and shows the demo's own error.
    ASSERT_NE(demo.pid(), 0) << demo.error();
    LinuxProcessApi api;
    const AddressSpace space = Space32(api.ApplicationAddressBounds(ViewWidth::Bits32));

    const HANDLE handle =
        api.OpenProcess(kAccessRead, static_cast<std::uint32_t>(demo.pid()), space);
    ASSERT_NE(handle, kNoHandle);
    const std::vector<std::string> entries = Texts(space, ListRegions(api, handle, space));
    api.CloseHandle(handle);

    using namespace demo;
    EXPECT_THAT(entries,
                testing::Contains(MakeRangeText(space, {kReadOnlyPage, kReadOnlyPage + 0xFFF})));
    EXPECT_THAT(entries,
                testing::Contains(MakeRangeText(space, {kReadWritePage, kReadWritePage + 0xFFF})));
    for (const std::string& entry : entries) {
        // Entries begin with the region's start as eight hexadecimal digits, so a prefix check
        // finds a region starting at this page whatever its size.
        EXPECT_FALSE(entry.starts_with(ValueToHex(kNoAccessPage, 8))) << entry;
        EXPECT_FALSE(entry.starts_with(ValueToHex(kTopMapping, 8))) << entry;
    }
    // The whole list must match, in order. The maps file is read after the walk, so the demo has
    // to be still running and its mappings unchanged in between.
    EXPECT_EQ(entries, PredictFromMaps(demo.pid(), space));
}

}  // namespace
}  // namespace kova::target
