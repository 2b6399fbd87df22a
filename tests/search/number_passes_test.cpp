// The number passes against a plain reference on random simulated targets:
// regions of every protection, values planted across page, region and range
// boundaries, every type in both signednesses and byte orders, aligned and
// at every byte, with one worker or several, stores in memory and on disk;
// then refine passes after the target changed its values and lost a
// region, for every operator.
#include "search/number_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/result_run.h"
#include "target/forwarding_process_api.h"
#include "target/region_access.h"
#include "tests/support/files.h"
#include "tests/support/simulated_process_api.h"

namespace kova::search {
namespace {

using namespace target;
using Bytes = std::vector<std::uint8_t>;

constexpr ProcessId kPid = 77;
constexpr Address kPage = 0x1000;

// Hides one region from every call once set, as if the target unmapped it.
class VanishingApi : public target::ForwardingProcessApi {
  public:
    using ForwardingProcessApi::ForwardingProcessApi;
    // The hidden range includes goneFrom and excludes goneTo. With both at 0 it is empty, and
    // every call passes through unchanged.
    Address goneFrom = 0;
    Address goneTo = 0;

    // A read that starts inside the hidden range gives no bytes, and one that runs into it is cut
    // short at its start: 0x3000 bytes at 0x10000 with goneFrom 0x12000 become 0x2000. A caller
    // therefore has to cope with partial reads as well as failed ones.
    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        if (address >= goneFrom && address < goneTo) {
            return 0;
        }
        if (address < goneFrom && address + destination.size() > goneFrom) {
            destination = destination.first(goneFrom - address);
        }
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }
    // The real query runs first, and only an address inside the hidden range has its answer
    // rewritten, to one free region covering the whole range. Regions beside it need no trimming
    // as long as the range is exactly one region, which is what SomeRegion supplies.
    std::optional<RegionInfo> VirtualQueryEx(HANDLE process, Address address) override {
        auto region = ForwardingProcessApi::VirtualQueryEx(process, address);
        if (region && address >= goneFrom && address < goneTo) {
            region->BaseAddress = goneFrom;
            region->RegionSize = goneTo - goneFrom;
            region->State = MEM_FREE;
            region->Protect = PAGE_NOACCESS;
        }
        return region;
    }
};

// The value is kept as raw bits, so comparing two results is exact even for floats: a NaN equals
// itself, and 0 differs from -0.
struct Expected {
    Address address;
    NumberBits value;
    bool operator==(const Expected&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << std::hex << e.address << "=" << e.value;
}

// Owns the simulated target and the reference that predicts what a pass finds in it. The
// prediction relies on regions_, a private copy of the layout, and on bytes peeked directly, so it
// never goes through the scanning code. Build must come first, since the other methods need the
// format, the bounds and the regions it sets. All choices are drawn from one generator, so the
// order of calls is part of what a seed means.
class RandomNumbers {
  public:
    explicit RandomNumbers(std::uint32_t seed)
        : random_(seed), process_(simulated_.AddProcess(kPid, "numbers")) {}

    // n must be at least 1, because 0 - 1 wraps to the largest value and the result would be any
    // 64-bit number. The numbers a distribution draws are not fixed by the standard, so a seed
    // reproduces a target only with the same standard library.
    std::uint64_t Below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
    }
    bool OneIn(std::uint64_t n) { return Below(n) == 0; }

    void Build(const NumberFormat& format) {
        format_ = format;
        // The layout starts on a page between 0x10000 and 0x2F000 and spans 3 to 42 pages. Small
        // sizes keep the byte-by-byte reference affordable over hundreds of targets.
        start_ = 0x10000 + kPage * Below(32);
        const Address pages = 3 + Below(40);
        end_ = start_ + pages * kPage;
        for (Address at = start_; at < end_;) {
            // Each region takes 1 to 5 pages and is clipped at end_, so the loop ends exactly
            // there.
            const Address size = std::min<Address>(kPage * (1 + Below(5)), end_ - at);
            static constexpr std::uint32_t kProtections[] = {
                PAGE_READWRITE, PAGE_READWRITE,    PAGE_READWRITE,         PAGE_READONLY,
                PAGE_NOACCESS,  PAGE_EXECUTE_READ, PAGE_EXECUTE_READWRITE, PAGE_WRITECOPY};
            const std::uint32_t protect = kProtections[Below(std::size(kProtections))];
            // About one stretch in eight stays a hole. It gets no entry in regions_ either, which
            // is how Mapped, Readable and Writable know about it.
            if (!OneIn(8)) {
                Bytes contents(size);
                for (auto& byte : contents) {
                    byte = Byte();
                }
                process_.AddRegion(at, static_cast<std::uint32_t>(size), protect, MEM_COMMIT,
                                   contents);
                regions_.push_back({at, at + size, protect});
            }
            at += size;
        }
        // Values of interest, at and around the boundaries.
        for (int i = 0; i < 60; ++i) {
            Plant(Near(), Interesting());
        }
    }

    // A number of the format the target is likely to hold.
    NumberBits Interesting() {
        const NumberBits mask = format_.Mask();
        switch (Below(6)) {
            case 0:
                // Reusing a planted value makes it likely that an operand matches something in
                // memory.
                return values_[Below(values_.size())];
            case 1:
                return 0;
            case 2:
                return mask;  // -1, or a NaN of the floats
            case 3:
                // For one-byte values this is 0x7F or 0x80. For Float the same bits are a NaN and
                // -0.
                return (mask >> 1) + Below(2);  // the largest and the smallest signed
            default: {
                const NumberBits value = Below(5) + 1;
                if (format_.type == NumberType::Float) {
                    // Multiples of one half, from 0.5 to 2.5, are exact in binary, so equal
                    // operands give equal bits.
                    return std::bit_cast<std::uint32_t>(static_cast<float>(value) * 0.5F);
                }
                if (format_.type == NumberType::Double) {
                    return std::bit_cast<std::uint64_t>(static_cast<double>(value) * 0.5);
                }
                return value;
            }
        }
    }

    // An address near a page or region boundary, or anywhere.
    Address Near() {
        // Two times in three the base is a page start, with the + 1 letting it be end_ itself.
        // Stepping back by up to 9 then makes values straddle the boundary: a four-byte value at
        // 0x12000 - 3 has three bytes before it and one after. The min keeps the subtraction from
        // going below address 0.
        const Address base = OneIn(3) ? start_ + Below(end_ - start_)
                                      : start_ + kPage * Below((end_ - start_) / kPage + 1);
        return base - std::min<Address>(base, Below(10));
    }

    void Plant(Address at, NumberBits value) {
        Bytes bytes(format_.Width());
        StoreNumber(format_, value, bytes);
        // Written one byte at a time because the value may hang over a hole or the end of the
        // layout; the bytes that are mapped are still written. The value joins values_ even if
        // only part of it landed.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (Mapped(at + i)) {
                process_.Poke(at + i, Bytes{bytes[i]});
            }
        }
        values_.push_back(value);
    }

    // Changes some of the values at addresses: up, down or to anything.
    void Scribble(const std::vector<Expected>& results) {
        for (const Expected& result : results) {
            // About two thirds of the results stay untouched, which leaves something for "=" to
            // keep.
            if (!OneIn(3)) {
                continue;
            }
            NumberBits value = result.value;
            switch (Below(3)) {
                case 0:
                    // Adds 1 to 3 and wraps at the width, so a one-byte 0xFF raised by 2 becomes
                    // 1. Such wrapped values test how an increase is judged at the type's limit.
                    value = (value + 1 + Below(3)) & format_.Mask();
                    break;
                case 1:
                    value = (value - 1) & format_.Mask();
                    break;
                default:
                    value = Interesting();
            }
            Plant(result.address, value);
        }
    }

    AddressRange Range() {
        // May begin up to 0x1FFF bytes below the layout, so that scans also start in unmapped
        // space.
        const Address first = start_ - std::min<Address>(start_, Below(2 * kPage));
        if (OneIn(4)) {
            // The two ends are drawn independently, so they may come out reversed. FirstPass
            // treats such a range as empty, and the pass must agree.
            return {first + Below(end_ - first), first + Below(end_ - first)};  // maybe empty
        }
        const Address last = Near() + Below(8);
        return {std::min(first, last), std::max(first, last)};
    }

    // A region that may vanish, or none.
    std::optional<std::pair<Address, Address>> SomeRegion() {
        if (regions_.empty() || OneIn(2)) {
            return std::nullopt;
        }
        const auto& region = regions_[Below(regions_.size())];
        return std::pair{region.start, region.end};
    }

    // What a first pass must find: every position of the range whose bytes
    // all lie in readable and writable regions and whose value holds.
    std::vector<Expected> FirstPass(AddressRange range, const NumberExpression& expression,
                                    bool everyByte) {
        std::vector<Expected> found;
        const std::size_t width = format_.Width();
        // range.last is inclusive and limits only where a value starts; its remaining bytes may
        // lie beyond the range.
        for (Address at = range.first; at <= range.last && range.last >= range.first; ++at) {
            // Alignment goes by the absolute address, not by the distance from range.first: a
            // range starting at 0x10002 has its first four-byte position at 0x10004.
            if (!everyByte && at % width != 0) {
                continue;
            }
            bool inside = true;
            // Each byte is looked up on its own, so a value may cross from one writable region
            // into another, even one with a different protection.
            for (std::size_t i = 0; i < width && inside; ++i) {
                inside = Writable(at + i);
            }
            if (inside) {
                const NumberBits value = Value(at);
                if (Holds(expression, value, 0)) {
                    found.push_back({at, value});
                }
            }
        }
        return found;
    }

    // What a refine must keep: results still readable whose value now holds
    // against the one they had.
    std::vector<Expected> Refine(const std::vector<Expected>& before,
                                 const NumberExpression& expression, Address goneFrom,
                                 Address goneTo) {
        // Walks the earlier results only, so an address once dropped can never return. One byte
        // inside the hidden range is enough to lose a result. What is kept carries the value read
        // now, which becomes the earlier value for the next round.
        std::vector<Expected> kept;
        for (const Expected& result : before) {
            bool readable = true;
            for (std::size_t i = 0; i < format_.Width() && readable; ++i) {
                const Address at = result.address + i;
                readable = Readable(at) && !(at >= goneFrom && at < goneTo);
            }
            if (readable) {
                const NumberBits value = Value(result.address);
                if (Holds(expression, value, result.value)) {
                    kept.push_back({result.address, value});
                }
            }
        }
        return kept;
    }

    SimulatedProcessApi& api() { return simulated_; }

  private:
    struct Region {
        Address start;
        Address end;
        std::uint32_t protect;
    };

    // Three bytes in four come from a short list, so equal values turn up far more often than with
    // uniform bytes.
    std::uint8_t Byte() {
        static constexpr std::uint8_t kBytes[] = {0x00, 0x00, 0x01, 0xFF, 0x80, 0x7F, 0x3F, 0x40};
        return OneIn(4) ? static_cast<std::uint8_t>(Below(256)) : kBytes[Below(std::size(kBytes))];
    }

    const Region* RegionAt(Address address) const {
        for (const Region& region : regions_) {
            if (address >= region.start && address < region.end) {
                return &region;
            }
        }
        return nullptr;
    }
    bool Mapped(Address address) const { return RegionAt(address) != nullptr; }
    // Only committed regions are ever added, so the state is filled in as MEM_COMMIT. The
    // protection is judged by the shared predicate from target/region_access.h, not by a second
    // copy of its rules.
    bool Readable(Address address) const {
        const Region* region = RegionAt(address);
        return region != nullptr &&
               IsReadable(
                   {region->start, region->end - region->start, MEM_COMMIT, region->protect, {}});
    }
    bool Writable(Address address) const {
        const Region* region = RegionAt(address);
        return region != nullptr &&
               IsReadableAndWritable(
                   {region->start, region->end - region->start, MEM_COMMIT, region->protect, {}});
    }
    // The value at address, from the bytes one by one in the format's order.
    NumberBits Value(Address address) const {
        const Bytes bytes = process_.Peek(address, static_cast<std::uint32_t>(format_.Width()));
        NumberBits value = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::size_t from = format_.bigEndian ? i : bytes.size() - 1 - i;
            value = value << 8 | bytes[from];
        }
        return value;
    }

    std::mt19937_64 random_;
    SimulatedProcessApi simulated_;
    // A reference into simulated_, so it must stay declared after it: members are initialised in
    // the order of declaration.
    SimulatedProcess& process_;
    NumberFormat format_;
    Address start_ = 0;
    Address end_ = 0;
    std::vector<Region> regions_;
    // Starts with one value, since Interesting draws an index below its size and the size must not
    // be 0.
    std::vector<NumberBits> values_{1};
};

// Fetches the whole store in one call and keeps its order. The reference lists addresses in
// ascending order and the vectors are compared element by element, so a store with the right
// results in another order fails.
std::vector<Expected> Everything(const NumberStore& store) {
    std::vector<Expected> all;
    for (const NumberResult& result : store.First(store.size())) {
        all.push_back({result.address, result.value});
    }
    return all;
}

// The operands an expression of the format may take, as text.
std::string Operand(RandomNumbers& target, const NumberFormat& format) {
    const NumberBits value = target.Interesting();
    const std::string text = FormatNumber(format, value);
    // NaN and the infinities are replaced by "1", because the test asserts that each text it
    // builds parses as a number expression.
    return text == "nan" || text == "inf" || text == "-inf" ? "1" : text;
}

// Uses only forms that need no earlier value, since a first pass has none. A plain number takes
// three of the eight cases.
std::string FirstPassText(RandomNumbers& target, const NumberFormat& format) {
    const std::string n = Operand(target, format);
    switch (target.Below(8)) {
        case 0:
            return "?";
        case 1:
            return "!= " + n;
        case 2:
            return "< " + n;
        case 3:
            return ">=" + n;
        case 4: {
            const std::string m = Operand(target, format);
            // Which operand is smaller depends on the type and signedness: 0xFF is 255 or -1.
            // Asking the parser saves repeating that rule here; if it refuses n..m, the reversed
            // order is used.
            const bool ordered = ParseNumberExpression(n + ".." + m, format).has_value();
            return ordered ? n + ".." + m : m + ".." + n;
        }
        default:
            return n;
    }
}

// A quarter of the texts are bare operators, a quarter are a change by 1 to 3, and the other half
// reuse the first-pass forms, which must work in a refine as well.
std::string RefineText(RandomNumbers& target, const NumberFormat& format) {
    static const char* const kAlone[] = {"=", "!=", "+", "-", "?"};
    switch (target.Below(4)) {
        case 0:
            return kAlone[target.Below(std::size(kAlone))];
        case 1:
            return std::string(target.OneIn(2) ? "+ " : "- ") + std::to_string(target.Below(3) + 1);
        default:
            return FirstPassText(target, format);
    }
}

TEST(NumberPasses, AgreeWithTheReferenceOnRandomTargets) {
    test::TempDir folder;
    const NumberType types[] = {NumberType::Byte1, NumberType::Byte2, NumberType::Byte4,
                                NumberType::Byte8, NumberType::Float, NumberType::Double};
    // seed % 6 picks the type, so each of the six gets 40 of the 240 targets.
    for (std::uint32_t seed = 1; seed <= 240; ++seed) {
        RandomNumbers target(seed);
        const NumberFormat format{types[seed % 6], target.OneIn(2), target.OneIn(3)};
        const bool everyByte = target.OneIn(3);
        target.Build(format);
        const AddressSpace space = ViewSpace(target.api(), ViewWidth::Bits32);
        // Read spans of 1 to 4 pages, against regions of 1 to 5, put the joints between reads in
        // the middle of some regions and let values lie across them.
        const ScanSettings scan{
            .progress = {},
            .readSpan = static_cast<std::uint32_t>(kPage * (1 + target.Below(4))),
            .workers = static_cast<unsigned>(1 + target.Below(3))};
        const StoreSettings stores{.folder = folder.path(),
                                   .memoryLimit = target.OneIn(2) ? 64 : std::size_t{1} << 20};
        const AddressRange range = target.Range();
        std::string text = FirstPassText(target, format);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", \"" + text + "\"" +
                     (everyByte ? ", every byte" : ""));
        const auto first = ParseNumberExpression(text, format);
        ASSERT_TRUE(first.has_value());
        NumberPass pass =
            NumberFirstPass(target.api(), kPid, space, range, *first, everyByte, scan, stores);
        ASSERT_EQ(pass.outcome, NumberPass::Outcome::Done);
        std::vector<Expected> expected = target.FirstPass(range, *first, everyByte);
        ASSERT_EQ(Everything(*pass.store), expected);
        ASSERT_EQ(pass.store->size(), expected.size());

        VanishingApi api(target.api());
        // Moved out of pass because a refine reads the previous store while its result is assigned
        // to pass. The new store replaces previous only at the end of the round.
        NumberStore previous = std::move(*pass.store);
        for (int round = 0; round < 3 && !expected.empty(); ++round) {
            // Memory changes before both the pass and the reference look at it. The wrapper
            // forwards to the same simulated target, so they see the same bytes.
            target.Scribble(expected);
            // When no region is picked, the one hidden earlier stays hidden. When another is
            // picked, the earlier one becomes readable again, but its dropped results must not
            // come back.
            if (const auto region = target.SomeRegion()) {
                api.goneFrom = region->first;
                api.goneTo = region->second;
            }
            text = RefineText(target, format);
            SCOPED_TRACE("refine \"" + text + "\"");
            const auto refine = ParseNumberExpression(text, format);
            ASSERT_TRUE(refine.has_value());
            pass = NumberRefinePass(api, kPid, space, previous, *refine, scan, stores);
            ASSERT_EQ(pass.outcome, NumberPass::Outcome::Done);
            expected = target.Refine(expected, *refine, api.goneFrom, api.goneTo);
            ASSERT_EQ(Everything(*pass.store), expected);
            previous = std::move(*pass.store);
        }
    }
}

TEST(NumberPasses, RefineAddressesComparesTheNumbersAtAPatternListsAddresses) {
    test::TempDir folder;
    SimulatedProcessApi api;
    Bytes page(kPage, 0);
    page[0x10] = 7;
    page[0x21] = 7;  // not aligned: a pattern list's address may be anywhere
    page[0x30] = 8;
    api.AddProcess(kPid, "p").AddRegion(0x10000, kPage, PAGE_READONLY, MEM_COMMIT, page);
    const AddressSpace space = ViewSpace(api, ViewWidth::Bits32);
    const NumberFormat format{NumberType::Byte1, false, false};
    // Of the four, 0x10030 is dropped because it holds 8, and 0x20000 because nothing is mapped
    // there.
    const Address addresses[] = {0x10010, 0x10021, 0x10030, 0x20000};
    const NumberPass pass = NumberRefineAddresses(
        api, kPid, space, addresses, *ParseNumberExpression("7", format), {}, {folder.path()});
    ASSERT_EQ(pass.outcome, NumberPass::Outcome::Done);
    EXPECT_EQ(Everything(*pass.store), (std::vector<Expected>{{0x10010, 7}, {0x10021, 7}}))
        << "read-only memory too: a refine reads what it can";
}

TEST(NumberPasses, ATargetThatDoesNotOpenOrGoesAwayGivesNoStore) {
    test::TempDir folder;
    SimulatedProcessApi api;
    api.AddProcess(kPid, "p").AddRegion(0x10000, kPage, PAGE_READWRITE, MEM_COMMIT, 1);
    const AddressSpace space = ViewSpace(api, ViewWidth::Bits32);
    const auto any = *ParseNumberExpression("?", NumberFormat{});
    const StoreSettings stores{folder.path()};
    EXPECT_EQ(NumberFirstPass(api, 5, space, {0x10000, 0x10FFF}, any, false, {}, stores).outcome,
              NumberPass::Outcome::NotOpened);

    NumberPass pass = NumberFirstPass(api, kPid, space, {0x10000, 0x10FFF}, any, false, {}, stores);
    ASSERT_EQ(pass.outcome, NumberPass::Outcome::Done);
    // Every aligned four-byte position of the page matches "?": 0x1000 / 4 = 1024 results.
    EXPECT_EQ(pass.store->size(), kPage / 4);
    // Gone while the pass ran: seen once the reads are done.
    class EndsAfterOpening : public target::ForwardingProcessApi {
      public:
        using ForwardingProcessApi::ForwardingProcessApi;
        int opens = 0;
        HANDLE OpenProcess(std::uint32_t access, ProcessId pid, const AddressSpace& s) override {
            // Only the first open succeeds, so the refine starts and reads normally, and its
            // second open, after the reads, is what reveals that the target is gone. The count of
            // 2 below pins down that there is exactly one such check.
            return ++opens == 1 ? ForwardingProcessApi::OpenProcess(access, pid, s) : kNoHandle;
        }
    } ending(api);
    EXPECT_EQ(NumberRefinePass(ending, kPid, space, *pass.store, any, {}, stores).outcome,
              NumberPass::Outcome::TargetGone);
    EXPECT_EQ(ending.opens, 2);
}

// A dense run larger than the refine reads at once (a "?" snapshot taken
// with a large read span): it is refined a slice at a time, and keeps what
// one read of the whole run would, across the slices' bounds, with values
// that overlap them, with earlier results dropped and a page gone.
TEST(NumberPasses, ARefineOfADenseRunLargerThanASliceKeepsWhatOneReadWould) {
    constexpr Address kBase = 0x100000;
    constexpr std::uint32_t kSize = 0x100000;   // four slices and more
    constexpr Address kGone = kBase + 0x80000;  // a page unmapped at a slice's bound
    const NumberFormat format{NumberType::Byte4};
    const auto same = *ParseNumberExpression("=", format);
    std::mt19937 random(7);
    Bytes before(kSize);
    for (auto& byte : before) {
        byte = static_cast<std::uint8_t>(random() % 3);  // many values alike
    }
    for (const std::uint32_t stride : {1u, 4u}) {
        for (const bool thinned : {false, true}) {
            SCOPED_TRACE(std::to_string(stride) + (thinned ? " thinned" : " every position"));
            test::TempDir folder;
            SimulatedProcessApi api;
            auto& process = api.AddProcess(kPid, "p");
            const auto part = [&](Address from, Address to) {
                process.AddRegion(
                    from, static_cast<std::uint32_t>(to - from), PAGE_READWRITE, MEM_COMMIT,
                    Bytes(before.begin() + (from - kBase), before.begin() + (to - kBase)));
            };
            part(kBase, kGone);
            part(kGone, kGone + kPage);
            part(kGone + kPage, kBase + kSize);
            const AddressSpace space = ViewSpace(api, ViewWidth::Bits32);

            const auto positions = static_cast<std::uint32_t>((kSize - 4) / stride + 1);
            DenseRun run(kBase, stride, positions,
                         Bytes(before.begin(), before.begin() + (positions - 1) * stride + 4));
            std::vector<bool> kept(positions, true);
            if (thinned) {
                for (std::uint32_t k = 0; k < positions; ++k) {
                    if (random() % 5 == 0) {
                        run.Drop(k);
                        kept[k] = false;
                    }
                }
            }
            NumberStore previous(format, {folder.path()});
            ASSERT_TRUE(previous.Add(run));
            ASSERT_TRUE(previous.Flush());

            // Changes on and around the slices' bounds and elsewhere.
            Bytes now = before;
            for (Address at = 0x3FFFE; at < kSize; at += 0x40000) {
                for (int i = 0; i < 3; ++i) {
                    const Address where = at + i * 1700;
                    if (where < kSize &&
                        (where < kGone - kBase || where >= kGone + kPage - kBase)) {
                        now[where] ^= 0x80;
                        process.Poke(kBase + where, Bytes{now[where]});
                    }
                }
            }
            process.Unmap(kGone);
            std::vector<Expected> expected;
            for (std::uint32_t k = 0; k < positions; ++k) {
                const Address at = std::uint64_t{k} * stride;
                const bool readable = at + 4 <= kGone - kBase || at >= kGone + kPage - kBase;
                if (kept[k] && readable &&
                    std::equal(now.begin() + at, now.begin() + at + 4, before.begin() + at)) {
                    expected.push_back(
                        {kBase + at,
                         LoadNumber(format, Bytes(now.begin() + at, now.begin() + at + 4))});
                }
            }
            const NumberPass pass =
                NumberRefinePass(api, kPid, space, previous, same, {}, {folder.path()});
            ASSERT_EQ(pass.outcome, NumberPass::Outcome::Done);
            EXPECT_EQ(Everything(*pass.store), expected);
        }
    }
}

}  // namespace
}  // namespace kova::search
