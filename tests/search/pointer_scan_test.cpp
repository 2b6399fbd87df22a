// The pointer scan against a plain reference search on random pointer
// graphs: both views, one worker and several, depths 1 to 6, offsets at
// their bounds, cycles and values held twice; a region that goes while the
// scan runs; the outcomes that are no list; and the rescan of a graph the
// target rewired.
#include "search/pointer_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

// What a chain reads to now, pointer by pointer, as a user's list resolves
// it; none where a module is missing or a read fails.
std::optional<Address> Follow(SimulatedProcessApi& api, const AddressSpace& space,
                              const AddressExpression& chain) {
    const ScopedHandle process = OpenTarget(api, kAccessRead, kPid, space);
    const ModuleTable modules = ModuleTable::Read(api, process.get(), space);
    const Module* module = modules.Find(chain.module);
    if (module == nullptr) {
        return std::nullopt;
    }
    Address at = space.Wrap(module->base + static_cast<Address>(chain.offset));
    for (const std::int64_t offset : chain.levels) {
        Address pointer = 0;
        if (api.ReadProcessMemory(process.get(), at,
                                  std::span(reinterpret_cast<std::uint8_t*>(&pointer),
                                            space.PointerBytes())) != space.PointerBytes() ||
            pointer < space.Lowest() || pointer > space.Highest()) {
            return std::nullopt;
        }
        at = space.Wrap(pointer + static_cast<Address>(offset));
    }
    return at;
}

struct RescanCase {
    const char* name;
    ViewWidth width;
    unsigned workers;
};

void PrintTo(const RescanCase& c, std::ostream* out) {
    *out << c.name;
}

const RescanCase kRescanCases[] = {
    {"Narrow", ViewWidth::Bits32, 1},
    {"WideWorkers", ViewWidth::Bits64, 4},
};

class PointerRescanTest : public ::testing::TestWithParam<RescanCase> {};

// The target rewires part of its graph and moves its object: the chains
// still leading to the new place are kept, those broken are not.
TEST_P(PointerRescanTest, KeepsTheChainsThatStillLeadToTheTarget) {
    const RescanCase& c = GetParam();
    const kova::test::TempDir folder;
    const StoreSettings settings{.folder = folder.path(), .memoryLimit = 2048};
    std::size_t kept = 0;
    std::size_t dropped = 0;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SimulatedProcessApi api;
        RandomGraph graph(api, kPid, c.width, seed);
        const AddressSpace space = ViewSpace(api, c.width);
        const Address target = graph.RandomHolder();
        graph.Wire(target, 40, 0x400);
        PointerScanControl control;
        control.scan.workers = c.workers;
        const PointerScanResult scan =
            PointerScan(api, kPid, space, {target, 4, 0x400}, control, settings);
        ASSERT_EQ(scan.outcome, PointerScanResult::Outcome::Done);
        const std::vector<AddressExpression> before = scan.chains->First(scan.chains->size());

        // The object is found 0x40 further on: half the pointers into it
        // follow it, and a few words anywhere change.
        const Address moved = target + 0x40;
        const std::uint32_t width = space.PointerBytes();
        for (const RandomGraph::Place& place : graph.Places()) {
            for (Address at = place.start; at < place.end; at += width) {
                Address value = 0;
                const std::vector<std::uint8_t> bytes = graph.Process().Peek(at, width);
                std::memcpy(&value, bytes.data(), width);
                if (value <= target && target - value <= 0x400 && graph.Below(2) == 0) {
                    graph.Put(at, value + 0x40);
                }
            }
        }
        for (std::size_t k = 0; k < 10; ++k) {
            graph.Put(graph.RandomHolder(), graph.RandomAddress());
        }
        ChainTexts expected;
        for (const AddressExpression& chain : before) {
            if (Follow(api, space, chain) == moved) {
                expected.push_back(FormatAddressExpression(chain, space));
            }
        }
        std::sort(expected.begin(), expected.end());
        const PointerScanResult rescan =
            PointerRescan(api, kPid, space, *scan.chains, moved, control, settings);
        ASSERT_EQ(rescan.outcome, PointerScanResult::Outcome::Done);
        EXPECT_EQ(TextsOf(rescan.chains->First(before.size() + 1), space), expected)
            << "seed " << seed;
        kept += expected.size();
        dropped += before.size() - expected.size();
    }
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Views, PointerRescanTest, ::testing::ValuesIn(kRescanCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A program whose every word of a large global array leads to an object
// through one of sixteen heap pointers: three chains from each word, one
// to the value, one past it, one through a null pointer.
class ManyChains : public ::testing::Test {
  protected:
    static constexpr Address kImage = 0x00400000;
    static constexpr Address kHeap = 0x10000000;
    static constexpr Address kObject = 0x20000000;
    static constexpr std::size_t kWords = 0x8000;  // pages of 4-byte words

    void SetUp() override {
        SimulatedProcess& process = api_.AddProcess(kPid, "many");
        process.AddRegion(kImage, kWords * 4, PAGE_READWRITE);
        process.NameRegion(kImage, "/opt/game/game");
        process.AddRegion(kHeap, 0x1000, PAGE_READWRITE);
        process.AddRegion(kObject, 0x1000, PAGE_READWRITE);
        std::vector<std::uint8_t> image(kWords * 4);
        for (std::size_t k = 0; k < kWords; ++k) {
            const auto heap = static_cast<std::uint32_t>(kHeap + (k % 16) * 0x100);
            std::memcpy(image.data() + k * 4, &heap, 4);
        }
        process.Poke(kImage, image);
        for (std::size_t k = 0; k < 16; ++k) {
            const auto object = static_cast<std::uint32_t>(kObject);
            std::memcpy(heapBytes_.data() + k * 0x100, &object, 4);
        }
        process.Poke(kHeap, heapBytes_);
        for (std::size_t k = 0; k < kWords; ++k) {
            AddressExpression base;
            base.module = "game";
            base.offset = static_cast<std::int64_t>(k * 4);
            const std::uint32_t good[] = {0, 0x10};
            const std::uint32_t past[] = {0, 0x18};
            const std::uint32_t null[] = {8, 0x10};
            previous_.Add(base, good);
            previous_.Add(base, past);
            previous_.Add(base, null);
        }
    }

    SimulatedProcessApi api_;
    std::vector<std::uint8_t> heapBytes_ = std::vector<std::uint8_t>(0x1000);
    ChainStore previous_{StoreSettings{}};
};

TEST_F(ManyChains, TheRescanReadsEachLevelOfABatchOfChainsAtOnce) {
    const AddressSpace space = ViewSpace(api_, ViewWidth::Bits32);
    for (const unsigned workers : {1u, 4u}) {
        api_.ClearCallLog();
        PointerScanControl control;
        control.scan.workers = workers;
        const PointerScanResult rescan =
            PointerRescan(api_, kPid, space, previous_, kObject + 0x10, control, {});
        ASSERT_EQ(rescan.outcome, PointerScanResult::Outcome::Done);
        EXPECT_EQ(rescan.chains->size(), kWords);
        std::size_t scattered = 0;
        std::size_t single = 0;
        for (const std::string& line : api_.CallLog()) {
            scattered += line.starts_with("ReadScattered(");
            single += line.starts_with("ReadProcessMemory(");
        }
        // 3 * 0x8000 chains of depth 2 come in 2 batches of 64K: two reads
        // each, whatever the workers.
        EXPECT_EQ(scattered, 4u) << workers << " workers";
        EXPECT_EQ(single, 0u);
    }
}

// Ends the target at the first read, as a program that exits while it is
// scanned.
class EndingApi : public ForwardingProcessApi {
  public:
    explicit EndingApi(SimulatedProcessApi& inner) : ForwardingProcessApi(inner), inner_(inner) {}

    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        std::call_once(once_, [this] { inner_.RemoveProcess(kPid); });
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }

  private:
    SimulatedProcessApi& inner_;
    std::once_flag once_;
};

enum class Trouble { None, RefusedOpen, CancelledAtOnce, TargetEnds, NoFolder };

struct OutcomeCase {
    const char* name;
    Trouble trouble;
    bool rescan;
    PointerScanResult::Outcome outcome;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

using Outcome = PointerScanResult::Outcome;
const OutcomeCase kOutcomeCases[] = {
    {"ScanDone", Trouble::None, false, Outcome::Done},
    {"ScanNotOpened", Trouble::RefusedOpen, false, Outcome::NotOpened},
    {"ScanCancelled", Trouble::CancelledAtOnce, false, Outcome::Cancelled},
    {"ScanTargetGone", Trouble::TargetEnds, false, Outcome::TargetGone},
    {"ScanNoFolder", Trouble::NoFolder, false, Outcome::NotEnoughSpace},
    {"RescanDone", Trouble::None, true, Outcome::Done},
    {"RescanNotOpened", Trouble::RefusedOpen, true, Outcome::NotOpened},
    {"RescanCancelled", Trouble::CancelledAtOnce, true, Outcome::Cancelled},
    {"RescanTargetGone", Trouble::TargetEnds, true, Outcome::TargetGone},
    {"RescanNoFolder", Trouble::NoFolder, true, Outcome::NotEnoughSpace},
};

class PointerScanOutcomeTest : public ManyChains,
                               public ::testing::WithParamInterface<OutcomeCase> {};

// Every failure gives no store; progress is told on the calling thread.
TEST_P(PointerScanOutcomeTest, EndsAsTheTargetAndTheStoreLetIt) {
    const OutcomeCase& c = GetParam();
    const AddressSpace space = ViewSpace(api_, ViewWidth::Bits32);
    EndingApi ending(api_);
    ProcessApi& api = c.trouble == Trouble::TargetEnds ? static_cast<ProcessApi&>(ending) : api_;
    if (c.trouble == Trouble::RefusedOpen) {
        api_.FindProcess(kPid)->SetRefuseOpen(true);
    }
    const StoreSettings settings =
        c.trouble == Trouble::NoFolder
            ? StoreSettings{.folder = "/no/such/folder", .memoryLimit = 1000}
            : StoreSettings{};
    std::atomic<bool> cancel{false};
    std::vector<Address> told;
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    PointerScanControl control;
    control.scan.workers = 3;
    control.cancel = &cancel;
    control.scan.progress = [&](Address address) {
        told.push_back(address);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        if (c.trouble == Trouble::CancelledAtOnce) {
            cancel = true;
        }
    };
    const Address target = kObject + 0x10;
    const PointerScanResult result =
        c.rescan ? PointerRescan(api, kPid, space, previous_, target, control, settings)
                 : PointerScan(api, kPid, space, {target, 2, 0x80}, control, settings);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.chains.has_value(), c.outcome == Outcome::Done);
    if (result.chains) {
        EXPECT_EQ(result.chains->size(), kWords);
    }
    EXPECT_FALSE(elsewhere);
    // The rescan counts its chains; the scan tells its map, then its
    // search, each in ascending order.
    if (c.rescan) {
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    }
    if (c.trouble != Trouble::RefusedOpen) {
        EXPECT_FALSE(told.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PointerScanOutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Holds the first read on a worker until the calling thread has polled a
// few times, as a read of a target that stalls: the step's progress stays
// where it was meanwhile. The wait has a bound only so that a scan that
// never polls fails the test instead of hanging it.
class StallingApi : public ForwardingProcessApi {
  public:
    static constexpr int kPolls = 3;

    explicit StallingApi(SimulatedProcessApi& inner)
        : ForwardingProcessApi(inner), caller_(std::this_thread::get_id()) {}

    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        if (std::this_thread::get_id() != caller_) {
            std::call_once(once_, [this] {
                std::unique_lock lock(mutex_);
                stalled_ = true;
                polled_.wait_for(lock, std::chrono::seconds(20),
                                 [this] { return pollsWhileStalled_ >= kPolls; });
            });
        }
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }

    void Poll() {
        const std::lock_guard lock(mutex_);
        pollsWhileStalled_ += stalled_ ? 1 : 0;
        polledElsewhere_ = polledElsewhere_ || std::this_thread::get_id() != caller_;
        polled_.notify_all();
    }
    int PollsWhileStalled() {
        const std::lock_guard lock(mutex_);
        return pollsWhileStalled_;
    }
    bool PolledElsewhere() {
        const std::lock_guard lock(mutex_);
        return polledElsewhere_;
    }

  private:
    const std::thread::id caller_;
    std::once_flag once_;
    std::mutex mutex_;
    std::condition_variable polled_;
    bool stalled_ = false;
    int pollsWhileStalled_ = 0;
    bool polledElsewhere_ = false;
};

class PointerScanPollTest : public ManyChains, public ::testing::WithParamInterface<bool> {};

// The poll goes on while a step's progress stands still: the scan's map
// and the rescan's reads each stall on a worker.
TEST_P(PointerScanPollTest, PollsOnTheCallingThreadWhileAReadStalls) {
    const bool rescan = GetParam();
    const AddressSpace space = ViewSpace(api_, ViewWidth::Bits32);
    StallingApi stalling(api_);
    PointerScanControl control;
    control.scan.workers = 2;
    control.poll = [&] { stalling.Poll(); };
    const Address target = kObject + 0x10;
    const PointerScanResult result =
        rescan ? PointerRescan(stalling, kPid, space, previous_, target, control, {})
               : PointerScan(stalling, kPid, space, {target, 2, 0x80}, control, {});
    ASSERT_EQ(result.outcome, Outcome::Done);
    EXPECT_EQ(result.chains->size(), kWords);
    EXPECT_GE(stalling.PollsWhileStalled(), StallingApi::kPolls);
    EXPECT_FALSE(stalling.PolledElsewhere());
}

INSTANTIATE_TEST_SUITE_P(Steps, PointerScanPollTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Rescan" : "Scan"; });

}  // namespace
}  // namespace kova::search
