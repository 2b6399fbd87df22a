// The searches over a live demo target through the Linux backend, where
// protections, the maps-based region queries and the memory running on past
// 4 GiB are the real thing. Engine and reference must both give the
// expected results. A forked child's pages around one it cannot read hold
// the results of a number refine.
#include <cstdint>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "search/number_passes.h"
#include "search/scan_engine.h"
#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/reference_scan.h"
#include "tools/demo_layout.h"

namespace kova::search {
namespace {

using namespace kova::demo;
using Bytes = std::vector<std::uint8_t>;

template <typename ByteOf>
Bytes LayoutBytes(ByteOf byteOf, std::uint32_t from, std::uint32_t to) {
    Bytes bytes;
    for (std::uint32_t offset = from; offset < to; ++offset) {
        bytes.push_back(byteOf(offset));
    }
    return bytes;
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LinuxScans : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(demo_.pid(), 0) << demo_.error();
        pid_ = static_cast<std::uint32_t>(demo_.pid());
        maxApp_ = api_.ApplicationAddressBounds(ViewWidth::Bits32).highest;
    }

    test::DemoProcess demo_;
    const CodePage codePage_{"CP1252"};
    target::LinuxProcessApi api_;
    const AddressSpace space_ = target::ViewSpace(api_, ViewWidth::Bits32);
    std::uint32_t pid_ = 0;
    Address maxApp_ = 0;
};

TEST_F(LinuxScans, RangeSearchesGiveTheLayoutsMatches) {
    // The top mapping's bytes repeat every 256 bytes.
    const Bytes topTail = LayoutBytes(TopByte, 0x2FFC, 0x3000);
    const Bytes acrossTop = LayoutBytes(TopByte, 0x2FFC, 0x3004);
    const auto everyCopy = [](std::uint32_t from, std::uint32_t offset, bool withLast) {
        std::vector<Address> addresses;
        for (std::uint64_t at = from + offset; at < 0x1'0000'0000; at += 0x100) {
            addresses.push_back(at);
        }
        if (!withLast) {
            addresses.pop_back();
        }
        return addresses;
    };
    const struct {
        const char* what;
        AddressRange range;
        Bytes pattern;
        std::vector<Address> results;
    } cases[] = {
        {"the marker",
         {kReadOnlyPage, kUnmappedPage + kPageSize - 1},
         LayoutBytes(ReadOnlyByte, 0, 16),
         {kReadOnlyPage}},
        {"across read-only into rw",
         {kReadOnlyPage, kUnmappedPage},
         Join(LayoutBytes(ReadOnlyByte, 0xFFA, 0x1000), LayoutBytes(ReadWriteByte, 0, 6)),
         {kReadOnlyPage + 0xFFA}},
        {"rw into no access",
         {kReadOnlyPage, kUnmappedPage},
         Join(LayoutBytes(ReadWriteByte, 0xFFE, 0x1000), LayoutBytes(NoAccessByte, 0, 2)),
         {}},
        {"inside no access",
         {kReadOnlyPage, kUnmappedPage},
         LayoutBytes(NoAccessByte, 0x10, 0x18),
         {}},
        {"the whole space", {0, 0xFFFFFFFF}, LayoutBytes(ReadWriteByte, 0, 18), {kReadWritePage}},
        {"ending on FFFFFFFF, above MaxAppAddress",
         {kTopMapping, 0xFFFFFFFF},
         topTail,
         everyCopy(kTopMapping, 0xFC, true)},
        {"not running past FFFFFFFF",
         {kTopMapping, 0xFFFFFFFF},
         acrossTop,
         everyCopy(kTopMapping, 0xFC, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RangeSearchResult expected{.opened = true, .results = c.results, .tooManyAt = {}};
        EXPECT_EQ(RangeSearchFirstPass(api_, pid_, space_, c.range, c.pattern, nullptr), expected);
        EXPECT_EQ(reference::RangeSearchFirstPass(api_, pid_, space_, c.range, c.pattern, nullptr),
                  expected);
    }
}

TEST_F(LinuxScans, ForwardSearchesFindTheNextMatchBelowMaxAppAddress) {
    const Bytes top = LayoutBytes(TopByte, 0x100, 0x108);
    const struct {
        const char* what;
        Address view;
        Bytes pattern;
        std::optional<Address> hit;
    } cases[] = {
        {"the marker from below", kReadOnlyPage - 0x10000, LayoutBytes(ReadOnlyByte, 0, 16),
         kReadOnlyPage},
        {"past the first row", kReadOnlyPage, LayoutBytes(ReadOnlyByte, 0, 16), std::nullopt},
        {"top bytes, first copy", kTopMapping, top, kTopMapping + 0x100},
        {"top bytes from the last row below MaxAppAddress", maxApp_ - 0x1F, top, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ForwardSearchResult expected{.opened = true, .hit = c.hit};
        EXPECT_EQ(SearchForward(api_, pid_, space_, c.view, c.pattern, nullptr), expected);
        EXPECT_EQ(reference::SearchForward(api_, pid_, space_, c.view, c.pattern, nullptr),
                  expected);
    }
}

TEST_F(LinuxScans, RefinePassReadsTheLiveTarget) {
    const std::vector<Address> listed = {kReadOnlyPage, kReadWritePage, kNoAccessPage,
                                         kUnmappedPage, 0xFFFFFFFE};
    const Bytes pattern = LayoutBytes(ReadOnlyByte, 0, 6);  // "KOVA D", not "KOVA W"
    const RefineResult expected{.opened = true, .kept = {kReadOnlyPage}};
    EXPECT_EQ(RefineResults(api_, pid_, space_, listed, pattern), expected);
    EXPECT_EQ(reference::RefineResults(api_, pid_, space_, listed, pattern), expected);
}

// The target ends while the scan announces its first read: every later read
// and query fails, and the scan runs out without finding anything.
TEST_F(LinuxScans, TargetEndingMidScanEndsTheScan) {
    const auto end = [this](Address) { demo_.Stop(); };  // once; then a no-op
    EXPECT_EQ(RangeSearchFirstPass(api_, pid_, space_, {kReadOnlyPage, kReadOnlyPage + 0x00FFFFFF},
                                   LayoutBytes(ReadOnlyByte, 0, 16), end),
              (RangeSearchResult{.opened = true, .results = {}, .tooManyAt = {}}));
    EXPECT_EQ(RangeSearchFirstPass(api_, pid_, space_, {kReadOnlyPage, 0xFFFFFFFF},
                                   LayoutBytes(ReadOnlyByte, 0, 16), nullptr),
              RangeSearchResult{});
}

// In the 64-bit view: the high pages are found, a range running past the
// highest address a process can map ends there instead of stepping through
// 2^47 bytes page by page, and a target that ends mid-scan ends the scan
// however much of the space is left.
TEST_F(LinuxScans, The64BitViewFindsTheHighPagesAndEndsWhereNothingCanBe) {
    const AddressSpace wide = target::ViewSpace(api_, ViewWidth::Bits64);
    // The marker and what follows it: the marker alone is in the program's
    // image too.
    const Bytes marker = LayoutBytes(HighByte, 0, 24);
    const RangeSearchResult found =
        RangeSearchFirstPass(api_, pid_, wide, {0, wide.End() - 1}, marker, nullptr);
    EXPECT_EQ(found.results, std::vector<Address>{kHighPage});
    // The high bytes repeat every 256: one copy of these six straddles the
    // rw- and r-- pages, and the last fits before the no-access page.
    const Bytes acrossPages = LayoutBytes(HighByte, 0xFFD, 0x1003);
    std::vector<Address> copies;
    for (Address offset = 0xFD; offset + acrossPages.size() <= 0x2000; offset += 0x100) {
        copies.push_back(kHighPage + offset);
    }
    ASSERT_NE(std::find(copies.begin(), copies.end(), kHighPage + 0xFFD), copies.end());
    EXPECT_EQ(RangeSearchFirstPass(api_, pid_, wide, {kHighPage, kHighUnmappedPage - 1},
                                   acrossPages, nullptr)
                  .results,
              copies);
    EXPECT_EQ(SearchForward(api_, pid_, wide, 0x10000000, marker, nullptr),
              (ForwardSearchResult{.opened = true, .hit = kHighPage}));

    std::vector<Address> reported;
    const Progress record = [&reported](Address address) { reported.push_back(address); };
    EXPECT_EQ(RangeSearchFirstPass(api_, pid_, wide, {wide.Highest() - 0xFFF, wide.End() - 1},
                                   marker, record),
              (RangeSearchResult{.opened = true, .results = {}, .tooManyAt = {}}));
    EXPECT_LT(reported.size(), 4u) << "not page by page above the highest address";

    const auto end = [this](Address) { demo_.Stop(); };
    EXPECT_EQ(RangeSearchFirstPass(api_, pid_, wide, {0, wide.End() - 1}, marker, end),
              (RangeSearchResult{.opened = true, .results = {}, .tooManyAt = {}}));
}

// A number the child holds on both sides of a page it cannot read, where
// nothing else in its pages comes near it: their bytes stay below 0x80.
constexpr std::uint32_t kGuarded = 0x80818283;
constexpr std::size_t kGuardedAt[] = {0x100, 0xFFC, 0x2000, 0x2020};

std::uint8_t GuardedChildByte(std::size_t offset) {
    for (const std::size_t at : kGuardedAt) {
        if (offset >= at && offset < at + 4) {
            return static_cast<std::uint8_t>(kGuarded >> (8 * (offset - at)));
        }
    }
    return static_cast<std::uint8_t>((offset * 13 + 5) % 0x80);
}

// The refine reads the results of a sparse list in one scattered read: those
// on either side of the page between are each read, and kept.
TEST(LinuxNumberPasses, ARefineKeepsResultsOnBothSidesOfAPageTheTargetCannotRead) {
    const test::ForkedChild child([] { return test::MapAroundANoAccessPage(GuardedChildByte); });
    ASSERT_NE(child.pid(), 0);
    const test::TempDir folder("kova-store-");
    target::LinuxProcessApi api;
    const AddressSpace space = target::ViewSpace(api, ViewWidth::Bits64);
    const auto pid = static_cast<ProcessId>(child.pid());
    const NumberFormat format{NumberType::Byte4};
    const Address base = child.address();
    std::vector<Address> expected;
    for (const std::size_t at : kGuardedAt) {
        expected.push_back(base + at);
    }
    const NumberPass first = NumberFirstPass(
        api, pid, space, {base, base + 3 * kPageSize - 1},
        *ParseNumberExpression(std::to_string(kGuarded), format), false, {}, {folder.path()});
    ASSERT_EQ(first.outcome, NumberPass::Outcome::Done);
    ASSERT_EQ(NumberResultAddresses(*first.store), expected);
    const NumberPass refined = NumberRefinePass(
        api, pid, space, *first.store, *ParseNumberExpression("=", format), {}, {folder.path()});
    ASSERT_EQ(refined.outcome, NumberPass::Outcome::Done);
    EXPECT_EQ(NumberResultAddresses(*refined.store), expected);
}

}  // namespace
}  // namespace kova::search
