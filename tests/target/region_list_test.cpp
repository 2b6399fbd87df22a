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

// The regions as the Jump list shows them.
std::vector<std::string> Texts(const std::vector<AddressRange>& regions) {
    std::vector<std::string> texts;
    for (const AddressRange& region : regions) {
        texts.push_back(MakeRangeText(region.first, region.last));
    }
    return texts;
}

struct Region {
    std::uint32_t base;
    std::uint32_t size;
    std::uint32_t protect;
    std::uint32_t state = MEM_COMMIT;
};

struct WalkCase {
    const char* what;
    std::vector<Region> regions;
    std::uint32_t maxAppAddress;
    std::vector<std::string> entries;
};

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
        api.SetSystemBounds(0x10000, c.maxAppAddress);
        SimulatedProcess& process = api.AddProcess(8, "t.exe");
        for (const Region& r : c.regions) {
            process.AddRegion(r.base, r.size, r.protect, r.state);
        }
        const HANDLE handle = api.OpenProcess(AccessRead, 8);
        EXPECT_THAT(Texts(ListRegions(api, handle, 0x10000, c.maxAppAddress)),
                    ElementsAreArray(c.entries));
    }
}

TEST(ListRegions, HandleThatDescribesNothingListsNothing) {
    SimulatedProcessApi api;
    api.AddProcess(8, "t.exe").AddRegion(0x00400000, 0x1000, PAGE_READWRITE);
    EXPECT_THAT(ListRegions(api, 0x999, 0x10000, 0xFFFFDFFF), IsEmpty());
}

// A system whose descriptions are given by address, to reach what a real
// one does not report: failures mid-walk, empty regions, regions past 4 GiB.
// After a bounded number of queries it describes nothing more, so a walk
// that goes in circles ends with too many entries instead of hanging.
class ScriptedRegions : public ProcessApi {
  public:
    std::map<std::uint32_t, RegionInfo> descriptions;
    std::vector<std::uint32_t> queried;

    std::optional<RegionInfo> VirtualQueryEx(HANDLE, std::uint32_t address) override {
        queried.push_back(address);
        const auto found = descriptions.find(address);
        if (queried.size() > 50 || found == descriptions.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    HANDLE OpenProcess(std::uint32_t, std::uint32_t) override { return NULL_HANDLE; }
    std::uint32_t ReadProcessMemory(HANDLE, std::uint32_t, std::span<std::uint8_t>) override {
        return 0;
    }
    std::uint32_t WriteProcessMemory(HANDLE, std::uint32_t,
                                     std::span<const std::uint8_t>) override {
        return 0;
    }
    bool CloseHandle(HANDLE) override { return false; }
    AddressBounds ApplicationAddressBounds() override { return {}; }
    bool SetPriorityClass(std::uint32_t) override { return false; }
    bool HasProcessSnapshot() override { return false; }
    std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override { return std::nullopt; }
};

RegionInfo Described(std::uint32_t base, std::uint32_t size, std::uint32_t state,
                     std::uint32_t protect) {
    return {base, size, state, protect};
}

TEST(ListRegions, EndsAtADescriptionThatFailsOrWouldNotMoveOnInside32Bits) {
    struct Case {
        const char* what;
        std::uint32_t maxAppAddress;
        std::vector<RegionInfo> script;
        std::vector<std::string> entries;
        std::vector<std::uint32_t> queried;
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
            api.descriptions[info.BaseAddress] = info;
        }
        EXPECT_THAT(Texts(ListRegions(api, 0x100, 0x10000, c.maxAppAddress)),
                    ElementsAreArray(c.entries));
        EXPECT_THAT(api.queried, ElementsAreArray(c.queried));
    }
}

// The entries a walk of pid should give, read straight from its maps file:
// every mapping from minAppAddress on with some permission whose end lies
// below maxAppAddress.
std::vector<std::string> PredictFromMaps(pid_t pid, std::uint32_t minAppAddress,
                                         std::uint32_t maxAppAddress) {
    std::vector<std::string> entries;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        char dash = 0;
        std::string permissions;
        fields >> std::hex >> start >> dash >> end >> permissions;
        start = std::max<std::uint64_t>(start, minAppAddress);
        if (start >= end || start >= maxAppAddress || permissions.starts_with("---")) {
            continue;
        }
        if (end < maxAppAddress) {
            entries.push_back(MakeRangeText(static_cast<std::uint32_t>(start),
                                            static_cast<std::uint32_t>(end - 1)));
        }
    }
    return entries;
}

TEST(ListRegionsOnLinux, WalkOfTheDemoTargetAgreesWithItsMaps) {
    test::DemoProcess demo;
    ASSERT_NE(demo.pid(), 0) << demo.error();
    LinuxProcessApi api;
    const std::uint32_t low = api.ApplicationAddressBounds().lowest;
    const std::uint32_t high = api.ApplicationAddressBounds().highest;

    const HANDLE handle = api.OpenProcess(AccessRead, static_cast<std::uint32_t>(demo.pid()));
    ASSERT_NE(handle, NULL_HANDLE);
    const std::vector<std::string> entries = Texts(ListRegions(api, handle, low, high));
    api.CloseHandle(handle);

    using namespace demo;
    EXPECT_THAT(entries, testing::Contains(MakeRangeText(kReadOnlyPage, kReadOnlyPage + 0xFFF)));
    EXPECT_THAT(entries, testing::Contains(MakeRangeText(kReadWritePage, kReadWritePage + 0xFFF)));
    for (const std::string& entry : entries) {
        EXPECT_FALSE(entry.starts_with(ValueToHex(kNoAccessPage, 8))) << entry;
        EXPECT_FALSE(entry.starts_with(ValueToHex(kTopMapping, 8))) << entry;
    }
    EXPECT_EQ(entries, PredictFromMaps(demo.pid(), low, high));
}

}  // namespace
}  // namespace kova::target
