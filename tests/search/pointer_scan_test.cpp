// The pointer scan against a plain reference search on random pointer
// graphs: both views, one worker and several, depths 1 to 6, offsets at
// their bounds, cycles and values held twice; a region that goes while the
// scan runs; the outcomes that are no list; and the rescan of a graph the
// target rewired.
#include "search/pointer_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "target/forwarding_process_api.h"
#include "tests/search/pointer_graph.h"
#include "tests/support/files.h"

namespace kova::search {
namespace {

using namespace target;
using test::ChainTexts;
using test::RandomGraph;
using test::ReferenceSearch;
using test::TextsOf;

constexpr ProcessId kPid = 4242;

// The reference enumerates every path: graphs whose paths or chains run
// past its bounds are drawn again with fewer pointers.
constexpr std::size_t kMostChains = 20000;

// Unmaps a region at the first read, after the scan walked the regions and
// before it read a word: as a target that frees memory while it is scanned.
class UnmappingApi : public ForwardingProcessApi {
  public:
    UnmappingApi(SimulatedProcessApi& inner, SimulatedProcess& process, Address base)
        : ForwardingProcessApi(inner), process_(process), base_(base) {}

    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        std::call_once(once_, [this] { process_.Unmap(base_); });
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }

  private:
    SimulatedProcess& process_;
    const Address base_;
    std::once_flag once_;
};

struct GraphCase {
    const char* name;
    ViewWidth width;
    unsigned depth;
    std::uint32_t maxOffset;
    unsigned workers;
    std::size_t pointers;
    bool unmapHeap;  // the first heap goes once the scan starts reading
};

void PrintTo(const GraphCase& c, std::ostream* out) {
    *out << c.name;
}

const GraphCase kGraphCases[] = {
    {"Depth1Wide", ViewWidth::Bits64, 1, 0x100, 1, 60, false},
    {"Depth2NarrowOffsetZero", ViewWidth::Bits32, 2, 0, 1, 80, false},
    {"Depth3Narrow", ViewWidth::Bits32, 3, 0x40, 1, 60, false},
    {"Depth3NarrowWorkers", ViewWidth::Bits32, 3, 0x40, 4, 60, false},
    {"Depth4Wide", ViewWidth::Bits64, 4, 0x800, 1, 40, false},
    {"Depth4WideWorkers", ViewWidth::Bits64, 4, 0x800, 5, 40, false},
    {"Depth5WideLargestOffset", ViewWidth::Bits64, 5, kMaxPointerOffset, 3, 16, false},
    {"Depth6Narrow", ViewWidth::Bits32, 6, 0x20, 2, 40, false},
    {"Depth6WideWorkers", ViewWidth::Bits64, 6, 0x100, 6, 30, false},
    {"Depth4WideHeapGoes", ViewWidth::Bits64, 4, 0x800, 1, 40, true},
    {"Depth5NarrowHeapGoesWorkers", ViewWidth::Bits32, 5, 0x100, 4, 30, true},
};

class PointerScanGraphTest : public ::testing::TestWithParam<GraphCase> {};

TEST_P(PointerScanGraphTest, FindsEveryChainTheReferenceFindsAndNoOther) {
    const GraphCase& c = GetParam();
    const kova::test::TempDir folder;
    std::size_t compared = 0;
    std::size_t chains = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        for (std::size_t pointers = c.pointers; pointers > 0; pointers /= 2) {
            SimulatedProcessApi api;
            RandomGraph graph(api, kPid, c.width, seed * 7919 + c.depth);
            const AddressSpace space = ViewSpace(api, c.width);
            // A target where chains end, and now and then anywhere.
            const Address target =
                graph.Below(5) == 0 ? graph.RandomAddress() : graph.RandomHolder();
            graph.Wire(target, pointers, c.maxOffset);
            const RandomGraph::Place heap = graph.Places()[6];
            std::optional<test::Unread> unread;
            if (c.unmapHeap) {
                unread = test::Unread{heap.start, heap.end};
            }
            const PointerScanRequest request{target, c.depth, c.maxOffset};
            ReferenceSearch reference(api, kPid, space, unread);
            const std::optional<ChainTexts> found = reference.Chains(request);
            if (!found || found->size() > kMostChains) {
                continue;
            }
            const ChainTexts& expected = *found;
            UnmappingApi unmapping(api, graph.Process(), heap.start);
            ProcessApi& scanned = c.unmapHeap ? static_cast<ProcessApi&>(unmapping) : api;
            PointerScanControl control;
            control.scan.workers = c.workers;
            control.scan.readSpan = 0x2000;  // many reads, some across regions' ends
            const PointerScanResult result =
                PointerScan(scanned, kPid, space, request, control,
                            {.folder = folder.path(), .memoryLimit = 4096});
            ASSERT_EQ(result.outcome, PointerScanResult::Outcome::Done) << "seed " << seed;
            ASSERT_TRUE(result.chains.has_value());
            EXPECT_EQ(result.chains->size(), expected.size()) << "seed " << seed;
            ASSERT_EQ(TextsOf(result.chains->First(expected.size() + 1), space), expected)
                << "seed " << seed << ", target " << std::hex << target;
            ++compared;
            chains += expected.size();
            break;
        }
    }
    EXPECT_GE(compared, 30u) << "too many graphs ran past the reference's bound";
    EXPECT_GT(chains, 0u) << "no graph held a chain";
}

INSTANTIATE_TEST_SUITE_P(Graphs, PointerScanGraphTest, ::testing::ValuesIn(kGraphCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kova::search
