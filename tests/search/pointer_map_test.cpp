// The pointer map against a plain walk of the same words, on layouts that
// strain its buckets: values spread over many regions with gaps between,
// all crowded into one page, held many times on a bucket's first and last
// byte, and in both views with one worker and several.
#include "search/pointer_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "target/module_table.h"
#include "target/region_access.h"
#include "target/region_list.h"
#include "target/scoped_handle.h"
#include "tests/support/simulated_process_api.h"

namespace kova::search {
namespace {

using namespace target;

constexpr ProcessId kPid = 4343;

enum class Values {
    Spread,      // anywhere readable, and random words
    OnePage,     // every pointer into one page
    BucketEdges  // the bytes around each bucket's bounds, each many times
};

struct MapCase {
    const char* name;
    ViewWidth width;
    Values values;
    unsigned workers;
};

void PrintTo(const MapCase& c, std::ostream* out) {
    *out << c.name;
}

const MapCase kMapCases[] = {
    {"SpreadWide", ViewWidth::Bits64, Values::Spread, 1},
    {"SpreadWideWorkers", ViewWidth::Bits64, Values::Spread, 5},
    {"SpreadNarrowWorkers", ViewWidth::Bits32, Values::Spread, 3},
    {"OnePageWide", ViewWidth::Bits64, Values::OnePage, 1},
    {"OnePageNarrowWorkers", ViewWidth::Bits32, Values::OnePage, 4},
    {"BucketEdgesWide", ViewWidth::Bits64, Values::BucketEdges, 1},
    {"BucketEdgesWideWorkers", ViewWidth::Bits64, Values::BucketEdges, 6},
    {"BucketEdgesNarrow", ViewWidth::Bits32, Values::BucketEdges, 2},
};

struct Pointer {
    Address value;
    Address holder;
    bool operator<(const Pointer& other) const {
        return std::pair(value, holder) < std::pair(other.value, other.holder);
    }
    bool operator==(const Pointer&) const = default;
};

class PointerMapTest : public ::testing::TestWithParam<MapCase> {};

// Regions of many sizes with gaps between, more readable pages than the
// map has buckets, so that buckets end inside regions and at their ends;
// an image whose words are static bases, and a read-only page pointers
// reach but whose words are none.
TEST_P(PointerMapTest, HoldsEveryPointerOnceInValueOrder) {
    const MapCase& c = GetParam();
    const bool wide = c.width == ViewWidth::Bits64;
    const std::uint32_t width = wide ? 8 : 4;
    SimulatedProcessApi api;
    SimulatedProcess& process = api.AddProcess(kPid, "map");
    const Address low = wide ? 0x555555550000 : 0x00400000;
    std::vector<std::pair<Address, Address>> holding;
    std::vector<std::pair<Address, Address>> readable;
    process.AddRegion(low, 0x3000, PAGE_READWRITE);
    process.NameRegion(low, "/opt/game/game");
    holding.emplace_back(low, low + 0x3000);
    Address at = low + 0x10000;
    std::mt19937_64 random(static_cast<std::uint64_t>(c.values) * 31 + width);
    for (unsigned k = 0; k < 40; ++k) {
        const Address pages = 1 + random() % 24;
        process.AddRegion(at, static_cast<std::uint32_t>(pages * 0x1000), PAGE_READWRITE);
        holding.emplace_back(at, at + pages * 0x1000);
        at += pages * 0x1000 + (random() % 3) * 0x7000;
    }
    process.AddRegion(at, 0x1000, PAGE_READONLY);
    readable = holding;
    readable.emplace_back(at, at + 0x1000);
    std::uint64_t readableBytes = 0;
    for (const auto& [start, end] : readable) {
        readableBytes += end - start;
    }

    // The address of a place among the readable bytes.
    const auto placed = [&](std::uint64_t offset) {
        for (const auto& [start, end] : readable) {
            if (offset < end - start) {
                return start + offset;
            }
            offset -= end - start;
        }
        return readable.back().second - 1;
    };
    const auto value = [&]() -> Address {
        switch (c.values) {
            case Values::Spread:
                if (random() % 3 == 0) {
                    return random() >> (wide ? 1 : 33);  // most point nowhere
                }
                return placed(random() % readableBytes);
            case Values::OnePage:
                return holding[7].first + random() % 0x1000;
            case Values::BucketEdges: {
                // Whatever bucket size the map picks, a power of two of the
                // readable bytes: the bytes at and before each multiple.
                const unsigned shift = 12 + static_cast<unsigned>(random() % 6);
                const std::uint64_t edge = (random() % ((readableBytes >> shift) + 1)) << shift;
                const std::uint64_t offset = edge - (random() % 2);
                return placed(std::min<std::uint64_t>(offset, readableBytes - 1));
            }
        }
        return 0;
    };
    for (const auto& [start, end] : holding) {
        std::vector<std::uint8_t> bytes(end - start);
        for (std::size_t k = 0; k < bytes.size(); k += width) {
            const Address word = value();
            std::memcpy(bytes.data() + k, &word, width);
        }
        process.Poke(start, bytes);
    }

    std::vector<Pointer> expected;
    for (const auto& [start, end] : holding) {
        for (Address holder = start; holder < end; holder += width) {
            Address word = 0;
            const std::vector<std::uint8_t> bytes = process.Peek(holder, width);
            std::memcpy(&word, bytes.data(), width);
            for (const auto& [first, last] : readable) {
                if (word >= first && word < last) {
                    expected.push_back({word, holder});
                    break;
                }
            }
        }
    }
    std::sort(expected.begin(), expected.end());

    const AddressSpace space = ViewSpace(api, c.width);
    const ScopedHandle handle = OpenTarget(api, kAccessRead, kPid, space);
    const ModuleTable modules = ModuleTable::Read(api, handle.get(), space);
    std::atomic<bool> stop{false};
    PointerMap map;
    ASSERT_TRUE(map.Read(api, handle.get(), space, modules, {c.workers, 0x3000, &stop, {}}));
    const std::span<const PointerMap::Entry> entries = map.Entries();
    std::vector<Pointer> found;
    for (const PointerMap::Entry& entry : entries) {
        const PointerMap::Holder holder = map.HolderOf(entry);
        found.push_back({entry.Value(), holder.address});
        const bool image = holder.address >= low && holder.address < low + 0x3000;
        EXPECT_EQ(entry.Label(), image ? 0u : PointerMap::kFar) << std::hex << holder.address;
    }
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const PointerMap::Entry& a, const PointerMap::Entry& b) {
                                   return a.Value() < b.Value();
                               }));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    ASSERT_FALSE(expected.empty());
    // Each value's holders are one search away.
    const Address some = expected[expected.size() / 2].value;
    const auto [first, last] = map.ValuesIn(some, some);
    EXPECT_EQ(last - first, static_cast<std::size_t>(std::count_if(
                                expected.begin(), expected.end(),
                                [some](const Pointer& p) { return p.value == some; })));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PointerMapTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kova::search
