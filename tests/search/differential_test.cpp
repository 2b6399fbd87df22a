// The engine against the plain reference scanner on many random simulated
// targets: readable, unreadable and free regions of random sizes, at the
// bottom, in the middle and at the top of the address space, patterns of
// 1 to 300 bytes (and now and then the empty one) drawn from small alphabets,
// so that partial and overlapping matches abound, planted across page,
// region and read boundaries, at MaxAppAddress, at the range's end and at
// FFFFFFFF. Hits, result lists, "too many" notices and refine passes must be
// identical.
#include <algorithm>
#include <iterator>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "search/scan_engine.h"
#include "search/share_plan.h"
#include "search/stretch_scan.h"
#include "tests/support/reference_scan.h"
#include "tests/support/simulated_process_api.h"

namespace kova::search {
namespace {

using namespace target;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPid = 99;
constexpr std::uint64_t kPage = 0x1000;
constexpr std::uint64_t kTop = 0x1'0000'0000;
// Small reads make many read boundaries within a few pages.
constexpr std::uint32_t kReadSpans[] = {0x1000, 0x2000, 0x3000, 0x5000, 0x10000, kDefaultReadSpan};

class RandomTarget {
  public:
    explicit RandomTarget(std::uint32_t seed)
        : random_(seed), process_(api_.AddProcess(kPid, "random.exe")) {
        ChooseAlphabet();
        BuildLayout();
        ChooseMaxAppAddress();
    }

    SimulatedProcessApi& api() { return api_; }
    std::uint32_t maxApp() const { return maxApp_; }

    std::uint32_t Below(std::uint64_t n) {
        return static_cast<std::uint32_t>(
            std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_));
    }
    bool OneIn(std::uint32_t n) { return Below(n) == 0; }

    Bytes MakePattern() {
        std::size_t length = 0;
        const std::uint32_t roll = Below(100);
        if (roll < 2) {
            length = 0;
        } else if (roll < 60) {
            length = 1 + Below(8);
        } else if (roll < 85) {
            length = 9 + Below(56);
        } else {
            length = 65 + Below(236);
        }
        Bytes pattern(length);
        if (length > 1 && OneIn(3)) {
            // Periodic, so that planted copies overlap each other.
            const std::size_t unit = 1 + Below(3);
            for (std::size_t i = 0; i < length; ++i) {
                pattern[i] = i < unit ? Pick() : pattern[i - unit];
            }
        } else {
            std::generate(pattern.begin(), pattern.end(), [&] { return Pick(); });
        }
        return pattern;
    }

    // Copies of the pattern, mostly starting just before some boundary so
    // that they run across it.
    void Plant(const Bytes& pattern, std::vector<std::uint64_t> extraEdges) {
        extraEdges.insert(extraEdges.end(), edges_.begin(), edges_.end());
        extraEdges.push_back(std::uint64_t{maxApp_});
        extraEdges.push_back(std::uint64_t{maxApp_} + 1);
        const std::uint32_t count = Below(8);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t at = 0;
            if (OneIn(4)) {
                at = start_ + Below(end_ - start_);
            } else {
                at = extraEdges[Below(extraEdges.size())];
                at -= std::min<std::uint64_t>(at, Below(pattern.size() + 2));
            }
            PokeWhereMapped(at, pattern);
            if (OneIn(3)) {
                // One more right behind, or overlapping it.
                PokeWhereMapped(at + 1 + Below(pattern.size() + 1), pattern);
            }
        }
    }

    // An address around the layout, sometimes well before it.
    std::uint32_t Around() {
        const std::uint64_t from = start_ - std::min<std::uint64_t>(start_, 3 * kPage);
        const std::uint64_t to = std::min(kTop, end_ + 3 * kPage);
        return static_cast<std::uint32_t>(from + Below(to - from));
    }

    // A last address for a range from first: mostly within reach of the
    // layout; FFFFFFFF where the memory above the layout is described in
    // few steps; now and then below first.
    std::uint32_t LastFor(std::uint32_t first) {
        const bool topReachable = maxApp_ >= 0xFFFFDFFF || end_ == kTop;
        const std::uint32_t roll = Below(10);
        if (roll == 0 && first > 0) {
            return first - 1 - Below(std::min<std::uint64_t>(first, 2 * kPage));
        }
        if (roll == 1 && topReachable) {
            return 0xFFFFFFFF;
        }
        if (roll == 2) {
            return first;
        }
        const std::uint64_t limit = std::min(kTop, end_ + 2 * kPage);
        return first + Below(limit > first ? limit - first : 1);
    }

    void Scribble(std::span<const Address> addresses, std::size_t length) {
        for (const Address address : addresses) {
            if (OneIn(3)) {
                PokeWhereMapped(address + Below(length + 1), Bytes{Pick()});
            }
        }
    }

    // A byte of the target's alphabet.
    std::uint8_t Pick() { return alphabet_[Below(alphabet_.size())]; }

  private:
    void ChooseAlphabet() {
        switch (Below(6)) {
            case 0:
                alphabet_ = {'a'};
                break;
            case 1:
                alphabet_ = {'a', 'b'};
                break;
            case 2:
                alphabet_ = {'a', 'b', 'c', 'd'};
                break;
            case 3:
                alphabet_ = {0x00, 0x00, 0x00, 0x01};
                break;
            default:
                for (int i = 0; i < 256; ++i) {
                    alphabet_.push_back(static_cast<std::uint8_t>(i));
                }
        }
    }

    void BuildLayout() {
        const std::uint64_t pages = 4 + Below(90);
        switch (Below(3)) {
            case 0:
                start_ = 0x10000 + kPage * Below(64);
                break;
            case 1:
                start_ = kTop - pages * kPage;
                break;
            default:
                start_ = 0x7FF00000 + kPage * Below(64);
        }
        end_ = start_ + pages * kPage;
        for (std::uint64_t at = start_; at < end_;) {
            const std::uint64_t size = std::min<std::uint64_t>(kPage * (1 + Below(8)), end_ - at);
            const auto base = static_cast<std::uint32_t>(at);
            const auto bytes = static_cast<std::uint32_t>(size);
            const std::uint32_t kind = Below(10);
            const auto add = [&](std::uint32_t protect, std::uint32_t state) {
                Bytes contents(size);
                std::generate(contents.begin(), contents.end(), [&] { return Pick(); });
                process_.AddRegion(base, bytes, protect, state, contents);
            };
            switch (kind) {
                case 0:
                case 1:
                    add(PAGE_READWRITE, MEM_COMMIT);
                    break;
                case 2:
                    add(PAGE_READONLY, MEM_COMMIT);
                    break;
                case 3:
                    add(PAGE_EXECUTE_READ, MEM_COMMIT);
                    break;
                case 4:
                    add(PAGE_NOACCESS, MEM_COMMIT);
                    break;
                case 5:
                    add(PAGE_GUARD | PAGE_READWRITE, MEM_COMMIT);
                    break;
                case 6:
                    add(PAGE_READWRITE, MEM_RESERVE);
                    break;
                default:
                    break;  // free
            }
            edges_.push_back(at);
            for (std::uint64_t page = at + kPage; page < at + size; page += kPage) {
                pageEdges_.push_back(page);
            }
            at += size;
        }
        edges_.push_back(end_);
        // Page boundaries inside regions weigh less than region edges.
        for (std::uint32_t i = 0; i < 4 && !pageEdges_.empty(); ++i) {
            edges_.push_back(pageEdges_[Below(pageEdges_.size())]);
        }
    }

    void ChooseMaxAppAddress() {
        switch (Below(5)) {
            case 0:
                maxApp_ = 0xFFFFDFFF;
                break;
            case 1:
                maxApp_ = 0xFFFFFFFF;
                break;
            case 2:  // anywhere in the layout, page boundary or not
                maxApp_ = static_cast<std::uint32_t>(start_ + Below(end_ - start_));
                break;
            case 3:
                maxApp_ = static_cast<std::uint32_t>(end_ - 1);
                break;
            default:
                maxApp_ = 0x7FFEFFFF;
        }
        maxApp_ = std::max<std::uint32_t>(maxApp_, 0x10000);
        api_.SetSystemBounds(0x10000, maxApp_);
    }

    void PokeWhereMapped(std::uint64_t at, const Bytes& bytes) {
        for (std::size_t i = 0; i < bytes.size() && at + i < kTop; ++i) {
            try {
                process_.Poke(static_cast<std::uint32_t>(at + i), Bytes{bytes[i]});
            } catch (const std::out_of_range&) {
                // nothing mapped there
            }
        }
    }

    std::mt19937_64 random_;
    SimulatedProcessApi api_;
    SimulatedProcess& process_;
    std::vector<std::uint8_t> alphabet_;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    std::vector<std::uint64_t> edges_;      // region edges and a few page boundaries
    std::vector<std::uint64_t> pageEdges_;  // page boundaries inside regions
    std::uint32_t maxApp_ = 0;
};

// Whether part is whole with some elements left out.
bool IsSubsequence(const std::vector<Address>& part, const std::vector<Address>& whole) {
    auto at = whole.begin();
    for (const Address value : part) {
        at = std::find(at, whole.end(), value);
        if (at == whole.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

constexpr unsigned kWorkers[] = {1, 2, 3, 6};

// The shares a search with that many workers makes of [start, end).
std::vector<Share> SharesOf(SimulatedProcessApi& api, const AddressSpace& space, Address start,
                            Address end, unsigned workers) {
    const target::ScopedHandle process = target::OpenTarget(api, target::kAccessRead, kPid, space);
    std::vector<Share> shares = PlanShares(api, process.get(), start, end, workers, kPageSize);
    api.ClearCallLog();
    return shares;
}

Progress RecordInto(std::vector<Address>& addresses) {
    addresses.clear();
    return [&addresses](Address address) { addresses.push_back(address); };
}

TEST(Differential, EngineAgreesWithTheReferenceOnRandomTargets) {
    struct {
        int hits = 0;
        int misses = 0;
        int someResults = 0;
        int tooMany = 0;
        int refinedAway = 0;
    } seen;
    std::vector<Address> engineProgress;
    std::vector<Address> referenceProgress;
    for (std::uint32_t seed = 1; seed <= 500; ++seed) {
        RandomTarget target(seed);
        SimulatedProcessApi& api = target.api();
        for (int round = 0; round < 3; ++round) {
            const Bytes pattern = target.MakePattern();
            std::uint32_t view = target.Around();
            if (target.OneIn(25)) {
                view = 0xFFFFFFF0 + target.Below(16);
            } else if (target.OneIn(5)) {
                view = target.maxApp() - std::min(target.maxApp(), 16 + target.Below(64));
            }
            const std::uint32_t first = target.Around();
            const std::uint32_t last = target.LastFor(first);
            const std::uint32_t readSpan = kReadSpans[target.Below(std::size(kReadSpans))];
            // Where the engine's reads end if nothing is skipped.
            const std::uint64_t forwardRead =
                ((std::uint64_t{view} + 16 + readSpan) & ~(kPage - 1));
            const std::uint64_t rangeRead = ((std::uint64_t{first} + readSpan) & ~(kPage - 1));
            const AddressSpace space(ViewWidth::Bits32, {0x10000, target.maxApp()});
            // One worker, two and several in turn; their shares' edges are
            // planted across like the reads' ends.
            const unsigned workers =
                kWorkers[(seed + static_cast<std::uint32_t>(round)) % std::size(kWorkers)];
            std::vector<std::uint64_t> edges = {std::uint64_t{view} + 16, std::uint64_t{last} + 1,
                                                first, forwardRead, rangeRead};
            for (const Share& share :
                 SharesOf(api, space, first, std::uint64_t{last} + 1, workers)) {
                edges.push_back(share.start);
            }
            for (const Share& share :
                 SharesOf(api, space, std::uint64_t{view} + 16, target.maxApp(), workers)) {
                edges.push_back(share.start);
            }
            target.Plant(pattern, edges);
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << ", round " << round << ", pattern length "
                         << pattern.size() << std::hex << ", view " << view << ", range " << first
                         << "-" << last << ", MaxAppAddress " << target.maxApp() << ", read span "
                         << readSpan << std::dec << ", workers " << workers);

            const ForwardSearchResult forward = SearchForward(
                api, kPid, space, view, pattern, RecordInto(engineProgress), readSpan, workers);
            ASSERT_EQ(forward, reference::SearchForward(api, kPid, space, view, pattern,
                                                        RecordInto(referenceProgress)));
            ASSERT_TRUE(IsSubsequence(engineProgress, referenceProgress));
            ++(forward.hit ? seen.hits : seen.misses);

            const RangeSearchResult range =
                RangeSearchFirstPass(api, kPid, space, {first, last}, pattern,
                                     RecordInto(engineProgress), readSpan, workers);
            ASSERT_EQ(range,
                      reference::RangeSearchFirstPass(api, kPid, space, {first, last}, pattern,
                                                      RecordInto(referenceProgress)));
            ASSERT_TRUE(IsSubsequence(engineProgress, referenceProgress));
            seen.someResults += !range.results.empty() && !range.tooManyAt;
            seen.tooMany += range.tooManyAt.has_value();

            target.Scribble(range.results, pattern.size());
            const Bytes next = target.OneIn(2) ? pattern : target.MakePattern();
            const RefineResult refined =
                RefineResults(api, kPid, space, range.results, next, workers);
            ASSERT_EQ(refined, reference::RefineResults(api, kPid, space, range.results, next));
            seen.refinedAway += refined.kept.size() < range.results.size() && !refined.kept.empty();
            ASSERT_EQ(api.OpenHandleCount(), 0u);
        }
    }
    // The random targets reached every kind of outcome.
    EXPECT_GT(seen.hits, 50);
    EXPECT_GT(seen.misses, 50);
    EXPECT_GT(seen.someResults, 50);
    EXPECT_GT(seen.tooMany, 10);
    EXPECT_GT(seen.refinedAway, 10);
}

// Another matcher and another store on the same engine: a number of width
// bytes, each of them value, at the positions aligned to its width (what a
// scan for an integer equal to 0x61616161 does), kept with its bytes and
// far more of them than 2000.
struct RepeatedByte {
    static constexpr std::size_t kSlack = 0;
    std::uint8_t value;
    std::size_t size;

    std::size_t width() const { return size; }
    std::size_t Find(std::span<const std::uint8_t> data, Address address, std::size_t from,
                     std::size_t end) const {
        // The first position at or after from whose address is aligned.
        std::size_t at = from + (size - (address + from) % size) % size;
        for (; at < end && at + size <= data.size(); at += size) {
            if (std::all_of(data.begin() + static_cast<long>(at),
                            data.begin() + static_cast<long>(at + size),
                            [this](std::uint8_t byte) { return byte == value; })) {
                return at;
            }
        }
        return kNoHit;
    }
};
static_assert(Matcher<RepeatedByte>);

class NumberStore {
  public:
    struct Entry {
        Address address;
        Address chunk;
        Bytes value;
    };

    explicit NumberStore(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const { return limit_; }
    std::size_t size() const { return entries_.size(); }
    void Add(Address address, Address chunk, std::span<const std::uint8_t> bytes) {
        entries_.push_back({address, chunk, Bytes(bytes.begin(), bytes.end())});
    }
    NumberStore Fresh() const { return NumberStore(limit_); }
    void Append(NumberStore&& other, std::size_t count) {
        std::move(other.entries_.begin(), other.entries_.begin() + static_cast<long>(count),
                  std::back_inserter(entries_));
    }
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::size_t limit_;
    std::vector<Entry> entries_;
};
static_assert(HitStore<NumberStore>);

TEST(Differential, AnotherMatcherAndStoreOnTheEngineAgreeWithTheReference) {
    struct {
        int some = 0;
        int atLimit = 0;
        int beyond2000 = 0;
    } seen;
    constexpr std::size_t kWidths[] = {1, 2, 4, 8};
    constexpr std::size_t kLimits[] = {1, 3, 50, kMaxRangeResults, 1u << 20};
    std::vector<Address> engineProgress;
    std::vector<Address> referenceProgress;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        RandomTarget target(seed);
        SimulatedProcessApi& api = target.api();
        const RepeatedByte matcher{target.Pick(), kWidths[target.Below(std::size(kWidths))]};
        const std::size_t limit = kLimits[target.Below(std::size(kLimits))];
        const std::uint32_t first = target.OneIn(3) ? target.Around() & ~0xFFFu : target.Around();
        const std::uint32_t last = target.LastFor(first);
        const std::uint32_t readSpan = kReadSpans[target.Below(std::size(kReadSpans))];
        const unsigned workers = kWorkers[seed % std::size(kWorkers)];
        const AddressSpace space(ViewWidth::Bits32, {0x10000, target.maxApp()});
        std::vector<std::uint64_t> edges = {first, std::uint64_t{last} + 1};
        for (const Share& share : SharesOf(api, space, first, std::uint64_t{last} + 1, workers)) {
            edges.push_back(share.start);
        }
        target.Plant(Bytes(matcher.size, matcher.value), edges);
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", width " << matcher.size << ", value "
                     << int{matcher.value} << ", limit " << limit << std::hex << ", range " << first
                     << "-" << last << ", read span " << readSpan << std::dec << ", workers "
                     << workers);

        NumberStore found(limit);
        const Progress record = RecordInto(engineProgress);
        {
            const target::ScopedHandle process =
                target::OpenTarget(api, target::kAccessRead, kPid, space);
            ASSERT_TRUE(process);
            if (last >= first) {
                ScanStretch(api, process.get(), space, matcher, first, std::uint64_t{last} + 1,
                            {record, readSpan, workers}, found);
            }
        }
        RangeSearchResult engine{.opened = true, .results = {}, .tooManyAt = std::nullopt};
        for (const NumberStore::Entry& entry : found.entries()) {
            ASSERT_EQ(entry.value, Bytes(matcher.size, matcher.value));
            engine.results.push_back(entry.address);
        }
        if (found.size() == limit) {
            engine.tooManyAt = found.entries().back().chunk;
        }
        const auto hitAt = [&matcher](std::span<const std::uint8_t> available, Address address) {
            return address % matcher.size == 0 && available.size() >= matcher.size &&
                   std::all_of(available.begin(),
                               available.begin() + static_cast<long>(matcher.size),
                               [&](std::uint8_t byte) { return byte == matcher.value; });
        };
        ASSERT_EQ(engine, reference::ScanRange(api, kPid, space, {first, last}, matcher.size, hitAt,
                                               RecordInto(referenceProgress), limit));
        ASSERT_TRUE(IsSubsequence(engineProgress, referenceProgress));
        ASSERT_EQ(api.OpenHandleCount(), 0u);
        seen.some += !engine.results.empty();
        seen.atLimit += engine.tooManyAt.has_value();
        seen.beyond2000 += engine.results.size() > kMaxRangeResults;
    }
    EXPECT_GT(seen.some, 50);
    EXPECT_GT(seen.atLimit, 10);
    EXPECT_GT(seen.beyond2000, 3);
}

}  // namespace
}  // namespace kova::search
