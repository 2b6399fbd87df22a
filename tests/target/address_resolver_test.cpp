// Address expressions resolved in a simulated target: bases, offsets and
// pointers in either view, what does not resolve, the modules read again
// for a name not found, and one scattered read a pointer level.
#include "target/address_resolver.h"

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "target/forwarding_process_api.h"
#include "tests/support/manual_clock.h"
#include "tests/support/simulated_process_api.h"

namespace kova::target {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr ProcessId kPid = 50;

// A Windows program's image below 4 GiB, with 4-byte pointers into its heap,
// and a library above, with 8-byte pointers into another.
constexpr Address kGame = 0x00400000;
constexpr Address kHeap32 = 0x00800000;
constexpr Address kNoAccess = 0x00900000;
constexpr Address kLib = 0x7F0000000000;
constexpr Address kHeap64 = 0x7F0000010000;

AddressExpression Number(Address number, std::int64_t offset = 0,
                         std::vector<std::int64_t> levels = {}) {
    return {.module = {}, .number = number, .offset = offset, .levels = std::move(levels)};
}

AddressExpression In(std::string module, std::int64_t offset,
                     std::vector<std::int64_t> levels = {}) {
    return {.module = std::move(module), .offset = offset, .levels = std::move(levels)};
}

// Counts the calls a resolution makes.
class CountingApi : public ForwardingProcessApi {
  public:
    explicit CountingApi(ProcessApi& inner) : ForwardingProcessApi(inner), backend_(inner) {}

    std::vector<std::size_t> scattered;  // the pieces of each scattered read
    std::size_t reads = 0;
    std::size_t queries = 0;

    std::size_t ReadScattered(HANDLE process, std::span<const ReadPiece> pieces,
                              std::span<std::uint8_t> destination,
                              std::span<std::uint8_t> whole) override {
        scattered.push_back(pieces.size());
        return backend_.ReadScattered(process, pieces, destination, whole);
    }
    std::uint32_t ReadProcessMemory(HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        ++reads;
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }
    std::optional<RegionInfo> VirtualQueryEx(HANDLE process, Address address) override {
        ++queries;
        return ForwardingProcessApi::VirtualQueryEx(process, address);
    }

  private:
    ProcessApi& backend_;
};

class AddressResolverTest : public ::testing::Test {
  protected:
    AddressResolverTest() : process_(api_.AddProcess(kPid, "game.exe")) {
        process_.AddRegion(kGame, 0x1000, PAGE_READONLY)
            .NameRegion(kGame, "/w/drive_c/game.exe")
            .AddRegion(kGame + 0x1000, 0x1000, PAGE_READWRITE)
            .NameRegion(kGame + 0x1000, "/w/drive_c/game.exe")
            .AddRegion(kHeap32, 0x10000, PAGE_READWRITE)
            .AddRegion(kNoAccess, 0x1000, PAGE_NOACCESS)
            .AddRegion(kLib, 0x1000, PAGE_READWRITE)
            .NameRegion(kLib, "/usr/lib/libchain.so")
            .AddRegion(kHeap64, 0x10000, PAGE_READWRITE);
        // game.exe+1010 -> +8 -> +10, 4 bytes each; the 4 bytes after the
        // first are not zero, so an 8-byte read of it goes elsewhere.
        Put32(kGame + 0x1010, kHeap32 + 0x100);
        Put32(kGame + 0x1014, 1);
        Put32(kHeap32 + 0x108, kHeap32 + 0x200);
        Put32(kHeap32 + 0x210, kHeap32 + 0x300);
        Put32(kGame + 0x1020, 0);                 // null
        Put32(kGame + 0x1030, kNoAccess + 0x10);  // into an inaccessible page
        Put32(kGame + 0x1040, kHeap32 + 0xFFFE);  // half a pointer before the end
        Put32(kGame + 0x1050, 0xFFFFD000);        // wraps past 4 GiB with an offset
        Put32(kGame + 0x1054, 0xFFFFFF00);        // above the highest application address
        // libchain.so+20 -> +18 -> +8, 8 bytes each.
        Put64(kLib + 0x20, kHeap64 + 0x100);
        Put64(kHeap64 + 0x118, kHeap64 + 0x200);
        Put64(kHeap64 + 0x208, kHeap64 + 0x300);
        Put64(kLib + 0x30, 0xFFFF800000001000);  // past 2^48
        Put64(kLib + 0x40, kGame + 0x1010);
    }

    void Put32(Address address, std::uint32_t value) {
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &value, 4);
        process_.Poke(address, bytes);
    }
    void Put64(Address address, std::uint64_t value) {
        std::array<std::uint8_t, 8> bytes{};
        std::memcpy(bytes.data(), &value, 8);
        process_.Poke(address, bytes);
    }

    AddressSpace View(ViewWidth width) { return ViewSpace(api_, width); }
    HANDLE Open(ViewWidth width) { return api_.OpenProcess(kAccessRead, kPid, View(width)); }

    // Resolves the expressions together through the counting api.
    std::vector<std::optional<Address>> Resolve(AddressResolver& resolver, HANDLE handle,
                                                ViewWidth width,
                                                const std::vector<AddressExpression>& expressions) {
        std::vector<const AddressExpression*> given;
        for (const AddressExpression& expression : expressions) {
            given.push_back(&expression);
        }
        std::vector<std::optional<Address>> out(expressions.size(), Address{0xBAD});
        resolver.Resolve(handle, View(width), given, out);
        return out;
    }

    SimulatedProcessApi api_;
    SimulatedProcess& process_;
    CountingApi counting_{api_};
    testing::ManualClock clock_;
};

TEST_F(AddressResolverTest, ResolvesBasesOffsetsAndPointersInEitherView) {
    constexpr auto k32 = ViewWidth::Bits32;
    constexpr auto k64 = ViewWidth::Bits64;
    const struct {
        const char* what;
        ViewWidth width;
        AddressExpression expression;
        std::optional<Address> address;
    } cases[] = {
        {"a number", k32, Number(0x1234), 0x1234},
        {"a number and an offset", k32, Number(0x1000, 0x20), 0x1020},
        {"a number past 4 GiB", k32, Number(0x100000000), std::nullopt},
        {"the same in the 64-bit view", k64, Number(0x100000000), 0x100000000},
        {"a number past 2^48", k64, Number(0x1000000000000, -0x10), std::nullopt},
        {"module and offset", k32, In("game.exe", 0x1230), kGame + 0x1230},
        {"a module's case, for a Windows image", k32, In("GAME.EXE", 0x10), kGame + 0x10},
        {"a negative offset", k32, In("game.exe", -0x10), kGame - 0x10},
        {"a module not mapped", k64, In("missing.dll", 0), std::nullopt},
        {"a module above 4 GiB in the 32-bit view", k32, In("libchain.so", 0), std::nullopt},
        {"wrapping past 4 GiB", k32, Number(0xFFFFFFF0, 0x20), 0x10},
        {"wrapping below 0, 32-bit", k32, In("game.exe", -0x500000), 0xFFF00000},
        {"wrapping below 0, 64-bit", k64, In("game.exe", -0x500000), 0xFFFFFFF00000},
        {"through a 4-byte pointer", k32, In("game.exe", 0x1010, {4}), kHeap32 + 0x104},
        {"through two", k32, In("game.exe", 0x1010, {8, 0}), kHeap32 + 0x200},
        {"through three", k32, In("game.exe", 0x1010, {8, 0x10, -0x20}), kHeap32 + 0x2E0},
        {"the same pointer read as 8 bytes", k64, In("game.exe", 0x1010, {4}),
         0x100000000 + kHeap32 + 0x104},
        {"through an 8-byte pointer", k64, In("libchain.so", 0x20, {0}), kHeap64 + 0x100},
        {"through two", k64, In("libchain.so", 0x20, {0x18, 0x10}), kHeap64 + 0x210},
        {"through three", k64, In("libchain.so", 0x20, {0x18, 8, 4}), kHeap64 + 0x304},
        {"from a number", k64, Number(kLib, 0x20, {0x18, 8, 4}), kHeap64 + 0x304},
        {"down into the image", k64, Number(kLib + 0x40, 0, {0, 0}), 0x100000000 + kHeap32 + 0x100},
        {"a null pointer", k32, In("game.exe", 0x1020, {8, 0}), std::nullopt},
        {"a null pointer last, with an offset", k32, In("game.exe", 0x1020, {8}), std::nullopt},
        {"a pointer into an inaccessible page", k32, In("game.exe", 0x1030, {0, 0}), std::nullopt},
        {"a pointer read in part", k32, In("game.exe", 0x1040, {0, 0}), std::nullopt},
        {"a pointer at a free address", k64, Number(0x20000, 0, {0}), std::nullopt},
        {"a pointer wrapping past 4 GiB", k32, In("game.exe", 0x1050, {0x3100}), 0x100},
        {"a pointer above the application's addresses", k32, In("game.exe", 0x1054, {0}),
         std::nullopt},
        {"a pointer the 64-bit view cannot name", k64, In("libchain.so", 0x30, {0}), std::nullopt},
        {"even where its offset would take it back into the view", k64,
         In("libchain.so", 0x30, {0x800000000000}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddressResolver resolver(counting_, clock_);
        const HANDLE handle = Open(c.width);
        EXPECT_THAT(Resolve(resolver, handle, c.width, {c.expression}), ElementsAre(c.address));
        api_.CloseHandle(handle);
    }
}

TEST_F(AddressResolverTest, ManyExpressionsTakeOneScatteredReadAPointerLevel) {
    // By k % 5: game.exe+k; through one, two or three pointers, +k; and a
    // pointer the view cannot name, which goes no further than its read.
    std::vector<AddressExpression> expressions;
    std::vector<std::optional<Address>> expected;
    for (std::int64_t k = 0; k < 1000; ++k) {
        const auto at = static_cast<Address>(k);
        switch (k % 5) {
            case 0:
                expressions.push_back(In("game.exe", k));
                expected.push_back(kGame + at);
                break;
            case 1:
                expressions.push_back(In("libchain.so", 0x20, {k}));
                expected.push_back(kHeap64 + 0x100 + at);
                break;
            case 2:
                expressions.push_back(In("libchain.so", 0x20, {0x18, k}));
                expected.push_back(kHeap64 + 0x200 + at);
                break;
            case 3:
                expressions.push_back(In("libchain.so", 0x20, {0x18, 8, k}));
                expected.push_back(kHeap64 + 0x300 + at);
                break;
            default:
                expressions.push_back(In("libchain.so", 0x30, {0, 0}));
                expected.push_back(std::nullopt);
        }
    }
    AddressResolver resolver(counting_, clock_);
    const HANDLE handle = Open(ViewWidth::Bits64);
    EXPECT_EQ(Resolve(resolver, handle, ViewWidth::Bits64, expressions), expected);
    EXPECT_THAT(counting_.scattered, ElementsAre(800u, 400u, 200u));
    EXPECT_EQ(counting_.reads, 0u);

    // Again, as a list refreshes: the same reads, and no walk of the
    // regions, only a look at each of the two modules where it was found.
    counting_.scattered.clear();
    counting_.queries = 0;
    EXPECT_EQ(Resolve(resolver, handle, ViewWidth::Bits64, expressions), expected);
    EXPECT_THAT(counting_.scattered, ElementsAre(800u, 400u, 200u));
    EXPECT_EQ(counting_.queries, 2u);
}

TEST_F(AddressResolverTest, NumbersAloneReadNothing) {
    AddressResolver resolver(counting_, clock_);
    const HANDLE handle = Open(ViewWidth::Bits64);
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, {Number(0x1234), Number(kLib, 8)}),
                ElementsAre(0x1234, kLib + 8));
    EXPECT_EQ(counting_.queries, 0u);
    EXPECT_TRUE(counting_.scattered.empty());
}

TEST_F(AddressResolverTest, AModuleNotFoundIsLookedForAgainOnceASecondHasPassed) {
    AddressResolver resolver(counting_, clock_);
    const HANDLE handle = Open(ViewWidth::Bits64);
    const std::vector<AddressExpression> late = {In("late.so", 0x10), In("game.exe", 0)};
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, late),
                ElementsAre(std::nullopt, kGame));

    // Loaded now; not seen until a second after the modules were read.
    constexpr Address kLate = 0x7F0000100000;
    process_.AddRegion(kLate, 0x1000, PAGE_READONLY).NameRegion(kLate, "/opt/late.so");
    counting_.queries = 0;
    clock_.Advance(999ms);
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, late),
                ElementsAre(std::nullopt, kGame));
    EXPECT_EQ(counting_.queries, 1u) << "a look at game.exe, no walk";
    clock_.Advance(1ms);
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, late),
                ElementsAre(kLate + 0x10, kGame));
    EXPECT_GT(counting_.queries, 0u);

    // Every name found: the modules are not read again, however long after.
    counting_.queries = 0;
    clock_.Advance(1h);
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, late),
                ElementsAre(kLate + 0x10, kGame));
    EXPECT_EQ(counting_.queries, 2u) << "a look at each, no walk";

    // One still missing waits for the next second again.
    const std::vector<AddressExpression> missing = {In("never.so", 0)};
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, missing), ElementsAre(std::nullopt));
    EXPECT_GT(counting_.queries, 0u);
    counting_.queries = 0;
    clock_.Advance(500ms);
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, missing), ElementsAre(std::nullopt));
    EXPECT_EQ(counting_.queries, 0u);
}

// A file unmapped and mapped again elsewhere in the same process is found
// at its new place at the next resolve: an entry or a hold must never go on
// at the old one, where other memory may lie now.
TEST_F(AddressResolverTest, AModuleMappedAgainElsewhereIsFoundAtOnce) {
    constexpr Address kFirst = 0x7F0000200000;
    constexpr Address kAgain = 0x7F0000400000;
    process_.AddRegion(kFirst, 0x1000, PAGE_READWRITE).NameRegion(kFirst, "/opt/data.pak");
    AddressResolver resolver(counting_, clock_);
    const HANDLE handle = Open(ViewWidth::Bits64);
    const std::vector<AddressExpression> data = {In("data.pak", 0x40)};
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, data), ElementsAre(kFirst + 0x40));

    // Reloaded: anonymous memory where it was, the file at another place.
    process_.Unmap(kFirst);
    process_.AddRegion(kFirst, 0x1000, PAGE_READWRITE);
    process_.AddRegion(kAgain, 0x1000, PAGE_READWRITE).NameRegion(kAgain, "/opt/data.pak");
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, data), ElementsAre(kAgain + 0x40))
        << "no second to wait";

    // Gone altogether: nowhere, not at its last place.
    process_.Unmap(kAgain);
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, data), ElementsAre(std::nullopt));
}

TEST_F(AddressResolverTest, OneResolverServesBothViews) {
    AddressResolver resolver(counting_, clock_);
    // One handle for both, in the wider space, as a list kept across a
    // switch of the view would have it.
    const HANDLE handle = Open(ViewWidth::Bits64);
    const std::vector<AddressExpression> expressions = {In("game.exe", 0x1010, {4}),
                                                        In("libchain.so", 0x20, {0})};
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits32, expressions),
                ElementsAre(kHeap32 + 0x104, std::nullopt));
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits64, expressions),
                ElementsAre(0x100000000 + kHeap32 + 0x104, kHeap64 + 0x100));
    EXPECT_THAT(Resolve(resolver, handle, ViewWidth::Bits32, expressions),
                ElementsAre(kHeap32 + 0x104, std::nullopt));
}

TEST_F(AddressResolverTest, AnotherProcessIsResolvedInItsOwnModulesOnceForgotten) {
    constexpr ProcessId kOther = kPid + 1;
    constexpr Address kOtherGame = 0x01400000;
    api_.AddProcess(kOther, "game.exe")
        .AddRegion(kOtherGame, 0x1000, PAGE_READONLY)
        .NameRegion(kOtherGame, "/w/drive_c/game.exe");
    AddressResolver resolver(counting_, clock_);
    const std::vector<AddressExpression> expressions = {In("game.exe", 0x10)};
    EXPECT_THAT(Resolve(resolver, Open(ViewWidth::Bits64), ViewWidth::Bits64, expressions),
                ElementsAre(kGame + 0x10));

    resolver.Forget();
    const AddressSpace view = View(ViewWidth::Bits64);
    const HANDLE other = api_.OpenProcess(kAccessRead, kOther, view);
    EXPECT_THAT(Resolve(resolver, other, ViewWidth::Bits64, expressions),
                ElementsAre(kOtherGame + 0x10));
    const Module* game = resolver.Modules(other, view).Find("game.exe");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->base, kOtherGame);
}

}  // namespace
}  // namespace kova::target
