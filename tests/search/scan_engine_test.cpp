// The searches' behaviour at the places where it is easy to get wrong:
// chunk and page boundaries, unreadable memory, MaxAppAddress, FFFFFFFF,
// the result limit, the refine pass and a target that cannot be opened or
// goes away. Each case runs against the engine and against the plain
// reference scanner, so the reference the randomized comparison trusts is
// held to the same expectations.
#include "search/scan_engine.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "search/share_plan.h"
#include "target/forwarding_process_api.h"
#include "target/scoped_handle.h"
#include "tests/support/reference_scan.h"
#include "tests/support/simulated_process_api.h"

namespace kova::search {
namespace {

using namespace target;
using Bytes = std::vector<std::uint8_t>;

struct Implementation {
    const char* name;
    decltype(&reference::SearchForward) forward;
    decltype(&reference::RangeSearchFirstPass) range;
    decltype(&reference::RefineResults) refine;
    // Reads one address after the other, the last result first.
    bool inOrder = true;
};

void PrintTo(const Implementation& implementation, std::ostream* out) {
    *out << implementation.name;
}

// The engine with reads of readSpan bytes, on the given count of workers.
template <std::uint32_t readSpan, unsigned workers>
constexpr Implementation Engine(const char* name) {
    return {name,
            [](ProcessApi& api, std::uint32_t pid, const AddressSpace& space, Address view,
               std::span<const std::uint8_t> pattern, const Progress& progress) {
                return SearchForward(api, pid, space, view, pattern, progress, readSpan, workers);
            },
            [](ProcessApi& api, std::uint32_t pid, const AddressSpace& space, AddressRange range,
               std::span<const std::uint8_t> pattern, const Progress& progress) {
                return RangeSearchFirstPass(api, pid, space, range, pattern, progress, readSpan,
                                            workers);
            },
            [](ProcessApi& api, std::uint32_t pid, const AddressSpace& space,
               std::span<const Address> results, std::span<const std::uint8_t> pattern) {
                return RefineResults(api, pid, space, results, pattern, workers);
            },
            workers == 1};
}

const Implementation kImplementations[] = {
    Engine<kDefaultReadSpan, 1>("Engine"),
    Engine<0x1000, 1>("EngineReadingPages"),
    Engine<0x2000, 1>("EngineReadingPagePairs"),
    Engine<kDefaultReadSpan, 2>("EngineOnTwoWorkers"),
    Engine<0x1000, 5>("EngineOnFiveWorkersReadingPages"),
    {"Reference", &reference::SearchForward, &reference::RangeSearchFirstPass,
     &reference::RefineResults},
};

Bytes B(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

constexpr std::uint32_t kPid = 4242;

// 0x10000 rw (2 pages, 'r'), 0x12000 no access (1 page, 'n'), free,
// 0x20000 read-only (1 page, 'o'), directly followed by 0x21000 rw (1 page,
// 'w'), free, 0x30000 guarded (1 page, 'g'), 0x31000 reserved (1 page),
// 0x32000 rw (1 page, 'z').
class Scans : public testing::TestWithParam<Implementation> {
  protected:
    Scans() : target_(api_.AddProcess(kPid, "target.exe")) {
        api_.SetSystemBounds(0x10000, 0x7FFEFFFF);
        target_.AddRegion(0x10000, 0x2000, PAGE_READWRITE, MEM_COMMIT, 'r')
            .AddRegion(0x12000, 0x1000, PAGE_NOACCESS, MEM_COMMIT, 'n')
            .AddRegion(0x20000, 0x1000, PAGE_READONLY, MEM_COMMIT, 'o')
            .AddRegion(0x21000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 'w')
            .AddRegion(0x30000, 0x1000, PAGE_GUARD | PAGE_READWRITE, MEM_COMMIT, 'g')
            .AddRegion(0x31000, 0x1000, PAGE_READWRITE, MEM_RESERVE, 'v')
            .AddRegion(0x32000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 'z');
    }

    const Implementation& impl() const { return GetParam(); }

    // The 32-bit view with the given MaxAppAddress.
    static AddressSpace Space(Address maxApp) {
        return AddressSpace(ViewWidth::Bits32, {0x10000, maxApp});
    }
    ForwardSearchResult Forward(Address view, Address maxApp, const Bytes& pattern) {
        return impl().forward(api_, kPid, Space(maxApp), view, pattern, Record());
    }
    RangeSearchResult Range(Address first, Address last, const Bytes& pattern) {
        return impl().range(api_, kPid, kSpace, {first, last}, pattern, Record());
    }

    Progress Record() {
        progress_.clear();
        return [this](Address address) { progress_.push_back(address); };
    }

    // The addresses of the reads logged so far, in order.
    std::vector<Address> ReadAddresses() const {
        std::vector<Address> addresses;
        for (const std::string& line : api_.CallLog()) {
            unsigned long long handle = 0;
            unsigned long long address = 0;
            if (std::sscanf(line.c_str(), "ReadProcessMemory(%llx, %llx", &handle, &address) == 2) {
                addresses.push_back(address);
            }
        }
        return addresses;
    }

    void TearDown() override { EXPECT_EQ(api_.OpenHandleCount(), 0u); }

    // The 32-bit view of the system's bounds.
    static constexpr AddressSpace kSpace{ViewWidth::Bits32, {0x10000, 0x7FFEFFFF}};

    SimulatedProcessApi api_;
    SimulatedProcess& target_;
    std::vector<Address> progress_;
};

INSTANTIATE_TEST_SUITE_P(EngineAndReference, Scans, testing::ValuesIn(kImplementations),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_P(Scans, TargetThatDoesNotOpenIsNeitherReadNorReported) {
    const struct {
        const char* why;
        std::uint32_t pid;
        bool refuse;
    } cases[] = {{"refused", kPid, true}, {"pid 0", 0, false}, {"no such process", 77, false}};
    const Bytes pattern = B("rr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        target_.SetRefuseOpen(c.refuse);
        api_.ClearCallLog();
        bool reported = false;
        const Progress progress = [&](Address) { reported = true; };
        const std::vector<Address> listed = {0x10000};
        EXPECT_EQ(impl().forward(api_, c.pid, kSpace, 0x10000, pattern, progress),
                  ForwardSearchResult{});
        EXPECT_EQ(impl().range(api_, c.pid, kSpace, {0x10000, 0x7FFEFFFF}, pattern, progress),
                  RangeSearchResult{});
        EXPECT_EQ(impl().refine(api_, c.pid, kSpace, listed, pattern), RefineResult{});
        EXPECT_FALSE(reported);
        EXPECT_TRUE(ReadAddresses().empty());
    }
}

TEST_P(Scans, ForwardSearchFindsTheFirstMatchFromTheSecondRow) {
    target_.Poke(0x10005, B("#"));  // in the first row of a view at 0x10000
    target_.Poke(0x10010, B("#"));
    target_.Poke(0x10FFD, B("ABCDE"));  // across a page boundary
    // Running on into no access.
    target_.Poke(0x11FFD, B("XYZ"));
    target_.Poke(0x12000, B("WV"));
    target_.Poke(0x12100, B("inside"));
    // From a read-only region into the rw one after it.
    target_.Poke(0x20FFE, B("PQ"));
    target_.Poke(0x21000, B("RS"));
    target_.Poke(0x30100, B("guard"));
    target_.Poke(0x31100, B("reserve"));
    // Two in one row, one in a later row.
    target_.Poke(0x32020, B("@@1@@2"));
    target_.Poke(0x32040, B("@@3"));
    target_.Poke(0x32FFE, B("<>"));  // the page's last two bytes
    const struct {
        const char* what;
        std::uint32_t view;
        std::uint32_t maxApp;
        Bytes pattern;
        std::optional<Address> hit;
    } cases[] = {
        {"one byte in the second row", 0x10000, 0x7FFEFFFF, B("#"), 0x10010},
        {"one byte only in the first row", 0x10005, 0x7FFEFFFF, B("#"), std::nullopt},
        {"straddling two readable pages", 0x10000, 0x7FFEFFFF, B("ABCDE"), 0x10FFD},
        {"straddling two readable regions", 0x10000, 0x7FFEFFFF, B("PQRS"), 0x20FFE},
        {"running on into no access", 0x10000, 0x7FFEFFFF, B("XYZWV"), std::nullopt},
        {"its start alone still found", 0x10000, 0x7FFEFFFF, B("XYZ"), 0x11FFD},
        {"inside no access", 0x10000, 0x7FFEFFFF, B("inside"), std::nullopt},
        {"guarded", 0x10000, 0x7FFEFFFF, B("guard"), std::nullopt},
        {"reserved", 0x10000, 0x7FFEFFFF, B("reserve"), std::nullopt},
        {"first of two in a row", 0x10000, 0x7FFEFFFF, B("@@"), 0x32020},
        {"next search from the hit's row", 0x32020, 0x7FFEFFFF, B("@@"), 0x32040},
        {"whole region before the view", 0x33000, 0x7FFEFFFF, B("z"), std::nullopt},
        {"running past MaxAppAddress", 0x32000, 0x32FFF, B("<>"), 0x32FFE},
        {"starting at MaxAppAddress", 0x32000, 0x32FFE, B("<>"), std::nullopt},
        {"second row at MaxAppAddress", 0x32000, 0x32010, B("z"), std::nullopt},
        {"second row past MaxAppAddress", 0x32000, 0x3200F, B("z"), std::nullopt},
        {"last row of the address space", 0xFFFFFFF0, 0xFFFFFFFF, B("z"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Forward(c.view, c.maxApp, c.pattern),
                  (ForwardSearchResult{.opened = true, .hit = c.hit}));
        if (!progress_.empty()) {
            EXPECT_EQ(progress_.front(), c.view + 16);
            EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
        }
    }
}

TEST_P(Scans, ForwardSearchThatHasNothingToScanReadsNothing) {
    for (const std::uint32_t view : {0x7FFEFFEFu, 0x7FFF0000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        api_.ClearCallLog();
        EXPECT_EQ(Forward(view, 0x7FFEFFFF, B("r")),
                  (ForwardSearchResult{.opened = true, .hit = std::nullopt}));
        EXPECT_TRUE(ReadAddresses().empty()) << std::hex << view;
        EXPECT_TRUE(progress_.empty());
    }
}

TEST_P(Scans, RangeSearchListsEveryStartInTheRange) {
    target_.Poke(0x10100, Bytes(5, 0));
    target_.Poke(0x10FFE, B("<<>>"));  // across a page boundary
    target_.Poke(0x21FFC, B("(())"));  // ends on the region's last byte
    // Running on into no access.
    target_.Poke(0x11FFE, B("[["));
    target_.Poke(0x12000, B("]]"));
    // In two regions with a gap between.
    target_.Poke(0x20FF0, B("$$$"));
    target_.Poke(0x21100, B("$$$"));
    const struct {
        const char* what;
        std::uint32_t first;
        std::uint32_t last;
        Bytes pattern;
        std::vector<Address> results;
    } cases[] = {
        {"overlapping matches",
         0x10000,
         0x1FFFF,
         Bytes(2, 0),
         {0x10100, 0x10101, 0x10102, 0x10103}},
        {"across a page boundary", 0x10000, 0x1FFFF, B("<<>>"), {0x10FFE}},
        {"ending on a region's last byte", 0x10000, 0x2FFFF, B("(())"), {0x21FFC}},
        {"running on into no access", 0x10000, 0x1FFFF, B("[[]]"), {}},
        {"one position, running past the range", 0x10FFE, 0x10FFE, B("<<>>"), {0x10FFE}},
        {"start before the range", 0x10FFF, 0x11000, B("<<>>"), {}},
        {"beginning in the range's last byte", 0x10F00, 0x10FFE, B("<<>>"), {0x10FFE}},
        {"last below first", 0x10FFF, 0x10FFE, B("<<>>"), {}},
        {"across regions and gaps",
         0x10000,
         0x7FFEFFFF,
         B("$$"),
         {0x20FF0, 0x20FF1, 0x21100, 0x21101}},
        {"not in no access, guarded or reserved memory", 0x12000, 0x31FFF, B("n"), {}},
        {"unaligned first address", 0x21101, 0x7FFEFFFF, B("$$"), {0x21101}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Range(c.first, c.last, c.pattern),
                  (RangeSearchResult{.opened = true, .results = c.results, .tooManyAt = {}}));
        if (!progress_.empty()) {
            EXPECT_EQ(progress_.front(), c.first);
            EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
        }
    }
}

TEST_P(Scans, RangeSearchWithLastBelowFirstReadsNothing) {
    api_.ClearCallLog();
    EXPECT_EQ(Range(0x10001, 0x10000, B("r")),
              (RangeSearchResult{.opened = true, .results = {}, .tooManyAt = {}}));
    EXPECT_TRUE(ReadAddresses().empty());
    EXPECT_TRUE(progress_.empty());
}

// Memory up to FFFFFFFF, partly above MaxAppAddress where region queries
// fail: the range ends at FFFFFFFF without wrapping to 0, a match cannot run
// on past it, and a failed query moves on by one page, not past readable
// memory.
TEST_P(Scans, RangeSearchEndsAtTheTopOfTheAddressSpace) {
    Bytes top(0x3000, '.');
    const std::string_view tail = "<end>";
    std::copy(tail.begin(), tail.end(), top.end() - static_cast<long>(tail.size()));
    top[0x0000] = '~';
    top[0x1000] = '~';
    target_.AddRegion(0xFFFFA000, 0x1000, PAGE_READWRITE, MEM_COMMIT, '.')
        .AddRegion(0xFFFFB000, 0x1000, PAGE_NOACCESS, MEM_COMMIT, '~')
        .AddRegion(0xFFFFD000, 0x3000, PAGE_READWRITE, MEM_COMMIT, top)
        .AddRegion(0x0, 0x1000, PAGE_READWRITE, MEM_COMMIT, 'd');  // where a wrap would go
    target_.Poke(0xFFFFA010, B("~"));
    api_.SetSystemBounds(0x10000, 0xFFFFBFFF);  // the gap at FFFFC000 is above it
    const struct {
        const char* what;
        std::uint32_t first;
        Bytes pattern;
        std::vector<Address> results;
    } cases[] = {
        {"ending on FFFFFFFF", 0xFFFFA000, B("<end>"), {0xFFFFFFFB}},
        {"running past FFFFFFFF", 0xFFFFA000, B("<end>!"), {}},
        {"no wrap to 0", 0xFFFFA000, B(">d"), {}},
        {"the last byte alone", 0xFFFFFFFF, B(">"), {0xFFFFFFFF}},
        {"around no access and a failed query",
         0xFFFFA000,
         B("~"),
         {0xFFFFA010, 0xFFFFD000, 0xFFFFE000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Range(c.first, 0xFFFFFFFF, c.pattern),
                  (RangeSearchResult{.opened = true, .results = c.results, .tooManyAt = {}}));
    }
}

TEST_P(Scans, FirstPassStopsAtTheTwoThousandthResult) {
    target_.AddRegion(0x40000, 0x3000, PAGE_READWRITE, MEM_COMMIT, 'A');
    target_.AddRegion(0x50000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 'B')
        .AddRegion(0x58000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 'B');
    target_.Poke(0x50000, Bytes(1999, 'b'));
    target_.Poke(0x58010, B("b"));
    const auto run = [](std::uint32_t from, std::uint32_t count) {
        std::vector<Address> addresses(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            addresses[i] = from + i;
        }
        return addresses;
    };
    const auto with = [](std::vector<Address> addresses, std::uint32_t more) {
        addresses.push_back(more);
        return addresses;
    };
    const struct {
        const char* what;
        std::uint32_t first;
        std::uint32_t last;
        Bytes pattern;
        std::vector<Address> results;
        std::optional<Address> tooManyAt;
    } cases[] = {
        {"exactly 2000, the last at the range's end", 0x40000, 0x407CF, B("A"), run(0x40000, 2000),
         0x40000},
        {"2000th in the first, unaligned chunk", 0x40123, 0x7FFEFFFF, B("AA"), run(0x40123, 2000),
         0x40123},
        {"2000th in a later chunk", 0x40F00, 0x7FFEFFFF, B("AAAA"), run(0x40F00, 2000), 0x41000},
        {"2500 in the range", 0x40000, 0x409C3, B("A"), run(0x40000, 2000), 0x40000},
        {"1999 in the range", 0x50000, 0x50FFF, B("b"), run(0x50000, 1999), std::nullopt},
        {"the 2000th after a skip", 0x50000, 0x7FFEFFFF, B("b"), with(run(0x50000, 1999), 0x58010),
         0x58000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RangeSearchResult result = Range(c.first, c.last, c.pattern);
        EXPECT_EQ(result, (RangeSearchResult{
                              .opened = true, .results = c.results, .tooManyAt = c.tooManyAt}));
        if (c.tooManyAt) {
            // Nothing behind the notice's chunk is announced.
            EXPECT_LE(progress_.back(), *c.tooManyAt);
        }
    }
}

TEST_P(Scans, RefinePassKeepsOnlyFullReadsThatEqualThePattern) {
    target_.AddRegion(0xFFFFF000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 'r');
    const std::vector<Address> listed = {
        0x10010,     // still "rrrr"
        0x10020,     // changed
        0x11FFE,     // runs on into no access
        0x12010,     // no access
        0x11000,     // still "rrrr"
        0xFFFFFFFE,  // runs past FFFFFFFF
        0x00000000,  // nothing there
    };
    target_.Poke(0x10021, B("x"));
    api_.ClearCallLog();
    EXPECT_EQ(impl().refine(api_, kPid, kSpace, listed, B("rrrr")),
              (RefineResult{.opened = true, .kept = {0x10010, 0x11000}}));
    // One read each, from the last result to the first.
    std::vector<Address> read = ReadAddresses();
    if (impl().inOrder) {
        EXPECT_EQ(read, std::vector<Address>(listed.rbegin(), listed.rend()));
    } else {
        std::sort(read.begin(), read.end());
        std::vector<Address> each(listed.begin(), listed.end());
        std::sort(each.begin(), each.end());
        EXPECT_EQ(read, each) << "one read for each result";
    }

    // Another pattern, of another length, narrows the same way.
    target_.Poke(0x11000, B("xyz"));
    EXPECT_EQ(impl().refine(api_, kPid, kSpace, std::vector<Address>{0x10010, 0x11000}, B("xyz")),
              (RefineResult{.opened = true, .kept = {0x11000}}));
    EXPECT_EQ(impl().refine(api_, kPid, kSpace, std::vector<Address>{}, B("xyz")),
              (RefineResult{.opened = true, .kept = {}}));
}

// The target exits while the title is being set: the scan goes on reading
// nothing and ends; nothing is found and every handle is closed.
TEST_P(Scans, TargetVanishingMidScanEndsTheScan) {
    const auto vanish = [this](Address) { api_.RemoveProcess(kPid); };
    EXPECT_EQ(impl().forward(api_, kPid, Space(0x40000), 0x10000, B("z"), vanish),
              (ForwardSearchResult{.opened = true, .hit = std::nullopt}));

    api_.AddProcess(kPid, "again.exe").AddRegion(0x10000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 'z');
    EXPECT_EQ(impl().range(api_, kPid, kSpace, {0x10000, 0x4FFFF}, B("z"), vanish),
              (RangeSearchResult{.opened = true, .results = {}, .tooManyAt = {}}));
}

// --- several workers ---

// One region of 256 KiB of zeros at 0x100000 in a system of its own.
class Shares : public testing::Test {
  protected:
    Shares() : target_(api_.AddProcess(kPid, "target.exe")) {
        api_.SetSystemBounds(0x10000, 0x7FFEFFFF);
        target_.AddRegion(kBase, kSize, PAGE_READWRITE, MEM_COMMIT, 0);
    }

    std::vector<Share> Plan(unsigned workers) {
        const target::ScopedHandle process =
            target::OpenTarget(api_, target::kAccessRead, kPid, kSpace);
        return PlanShares(api_, process.get(), kBase, kBase + kSize, workers, kPageSize);
    }

    // The range search of the region with that many workers, and the same
    // from the plain page-by-page scan.
    std::pair<RangeSearchResult, RangeSearchResult> Both(const Bytes& pattern, unsigned workers) {
        return {RangeSearchFirstPass(api_, kPid, kSpace, {kBase, kBase + kSize - 1}, pattern,
                                     nullptr, 0x1000, workers),
                reference::RangeSearchFirstPass(api_, kPid, kSpace, {kBase, kBase + kSize - 1},
                                                pattern, nullptr)};
    }

    static constexpr Address kBase = 0x100000;
    static constexpr std::uint32_t kSize = 0x40000;
    static constexpr AddressSpace kSpace{ViewWidth::Bits32, {0x10000, 0x7FFEFFFF}};
    SimulatedProcessApi api_;
    SimulatedProcess& target_;
};

TEST_F(Shares, SplitTheReadableBytesOnPageBoundaries) {
    EXPECT_EQ(Plan(1), (std::vector<Share>{{kBase, kBase + kSize}}));
    EXPECT_EQ(Plan(2), (std::vector<Share>{{kBase, 0x120000}, {0x120000, kBase + kSize}}));
    EXPECT_EQ(Plan(3), (std::vector<Share>{
                           {kBase, 0x115000}, {0x115000, 0x12A000}, {0x12A000, kBase + kSize}}));
    // A hole between two halves counts for nothing.
    const target::ScopedHandle process =
        target::OpenTarget(api_, target::kAccessRead, kPid, kSpace);
    target_.AddRegion(0x200000, 0x10000, PAGE_READWRITE, MEM_COMMIT, 0);
    EXPECT_EQ(PlanShares(api_, process.get(), 0x130000, 0x210000, 2, kPageSize),
              (std::vector<Share>{{0x130000, 0x200000}, {0x200000, 0x210000}}));
    // More workers than pages, and a minimum share, give fewer shares.
    EXPECT_EQ(PlanShares(api_, process.get(), 0x13E000, 0x140000, 5, kPageSize).size(), 2u);
    EXPECT_EQ(PlanShares(api_, process.get(), kBase, kBase + kSize, 4, 0x20000).size(), 2u);
}

// Matches across the cuts between shares are found once, by the share they
// start in.
TEST_F(Shares, AMatchAcrossACutIsFoundOnce) {
    const Bytes pattern = B("CUT!");
    // Across the cut of two shares and right after it, and across those of
    // three.
    for (const Address at : {Address{0x11FFFE}, Address{0x120002}, Address{0x114FFD},
                             Address{0x129FFF}, Address{0x108000}}) {
        target_.Poke(at, pattern);
    }
    for (const unsigned workers : {2u, 3u, 5u}) {
        SCOPED_TRACE(workers);
        const auto [engine, reference] = Both(pattern, workers);
        EXPECT_EQ(engine, reference);
        EXPECT_EQ(engine.results.size(), 5u);
    }
}

// The limit reached in a later share: the first 2000 in address order, and
// the chunk of the last of them, whatever the later shares held.
TEST_F(Shares, TheLimitReachedInALaterShareStopsWhereOneScanWould) {
    for (Address at = kBase; at < kBase + 1990 * 16; at += 16) {
        target_.Poke(at, B("Q"));  // 1990 in the first half
    }
    for (Address at = 0x125000; at < 0x125000 + 100 * 64; at += 64) {
        target_.Poke(at, B("Q"));  // 100 in the second
    }
    target_.Poke(0x13F000, B("Q"));  // and one in the third of three
    for (const unsigned workers : {2u, 3u, 4u}) {
        SCOPED_TRACE(workers);
        const auto [engine, reference] = Both(B("Q"), workers);
        EXPECT_EQ(engine, reference);
        ASSERT_EQ(engine.results.size(), kMaxRangeResults);
        EXPECT_EQ(engine.results.back(), 0x125000u + 9 * 64);
        EXPECT_EQ(engine.tooManyAt, Address{0x125000});
    }
}

// Passes every call on but cuts reads short at one page, as a region with
// a page that cannot be read does: one scan skips the rest of the region
// there.
class HoledApi : public target::ForwardingProcessApi {
  public:
    HoledApi(ProcessApi& inner, Address hole) : ForwardingProcessApi(inner), hole_(hole) {}

    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        if (address >= hole_ + kPageSize || address + destination.size() <= hole_) {
            return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
        }
        if (address >= hole_) {
            return 0;
        }
        return ForwardingProcessApi::ReadProcessMemory(
            process, address, destination.first(static_cast<std::size_t>(hole_ - address)));
    }

  private:
    const Address hole_;
};

// A share one scan would never reach (it skipped the rest of the region at
// an unreadable page before the share begins) finds nothing there.
TEST_F(Shares, WhatOneScanSkipsPastAShareStartStaysUnfound) {
    for (const Address at : {Address{0x100800}, Address{0x10A000}, Address{0x128000}}) {
        target_.Poke(at, B("HOLE"));
    }
    HoledApi holed(api_, 0x104000);
    for (const unsigned workers : {1u, 2u, 3u}) {
        SCOPED_TRACE(workers);
        const RangeSearchResult engine = RangeSearchFirstPass(
            holed, kPid, kSpace, {kBase, kBase + kSize - 1}, B("HOLE"), nullptr, 0x1000, workers);
        EXPECT_EQ(engine, reference::RangeSearchFirstPass(
                              holed, kPid, kSpace, {kBase, kBase + kSize - 1}, B("HOLE"), nullptr));
        EXPECT_EQ(engine.results, std::vector<Address>{0x100800});
        EXPECT_EQ(SearchForward(holed, kPid, kSpace, 0x104000, B("HOLE"), nullptr, 0x1000, workers),
                  (ForwardSearchResult{.opened = true, .hit = std::nullopt}))
            << "from the hole on, the region is skipped";
    }
}

// With several workers the progress still ascends, from the start, and
// stays at or below where the limit was reached.
TEST_F(Shares, ProgressAscendsFromTheStart) {
    for (Address at = kBase; at < kBase + kSize; at += 64) {
        target_.Poke(at, B("P"));
    }
    std::vector<Address> progress;
    const RangeSearchResult result = RangeSearchFirstPass(
        api_, kPid, kSpace, {kBase + 5, kBase + kSize - 1}, B("P"),
        [&](Address address) { progress.push_back(address); }, 0x1000, 3);
    ASSERT_TRUE(result.tooManyAt.has_value());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), kBase + 5);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LE(progress.back(), *result.tooManyAt);
}

}  // namespace
}  // namespace kova::search
