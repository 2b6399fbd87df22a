// The find of the instructions that touch a value, over a simulated
// process whose code lies in its modules and outside them, fed by a watch
// that hands over what a test gives it: instructions in the order of their
// first hit, counts that grow across drains, places as the address list
// writes them, code that cannot be read, 32-bit code, modules loaded or
// moved after the first hit.
#include "search/instruction_find.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/simulated_process_api.h"

namespace kova::search {
namespace {

using namespace target;
using Bytes = std::vector<std::uint8_t>;

constexpr ProcessId kPid = 4242;
constexpr Address kGame = 0x400000;           // /opt/game/bin/game, its code
constexpr Address kCode = kGame + 0x100;      // the instructions below
constexpr Address kJit = 0x10000000;          // anonymous code
constexpr Address kLocked = 0x20000000;       // mapped, no access
constexpr Address kAfterGap = 0x30001000;     // a library's code after an unmapped page
constexpr Address kAfterLocked = 0x30004000;  // code after a page without access

// Whole instructions, one after the other.
const Bytes kInstructions = {
    0x89, 0x48, 0x18,                          // +0  mov dword ptr [rax + 0x18], ecx
    0x48, 0x89, 0x54, 0xcb, 0xf0,              // +3  mov qword ptr [rbx + rcx*8 - 0x10], rdx
    0xc6, 0x05, 0x34, 0x12, 0x00, 0x00, 0x07,  // +8  mov byte ptr [rip + 0x1234], 7
    0xf3, 0xa4,                                // +15 rep movsb byte ptr [rdi], byte ptr [rsi]
    0x89, 0x1c, 0x24,                          // +17 mov dword ptr [rsp], ebx (esp in 32-bit)
};

// A page of nops, which any run of decodings falls into step on, with the
// instructions at offset.
Bytes CodePage(Address offset) {
    Bytes page(kPageSize, 0x90);
    std::copy(kInstructions.begin(), kInstructions.end(), page.begin() + offset);
    return page;
}

// Hands over the drains a test queues, then nothing.
class QueuedWatch : public ProcessWatch {
  public:
    explicit QueuedWatch(std::shared_ptr<std::deque<WatchDrain>> drains)
        : drains_(std::move(drains)) {}
    WatchDrain Drain() override {
        if (drains_->empty()) {
            return {};
        }
        WatchDrain next = std::move(drains_->front());
        drains_->pop_front();
        return next;
    }

  private:
    std::shared_ptr<std::deque<WatchDrain>> drains_;
};

class InstructionFindTest : public testing::Test {
  protected:
    InstructionFindTest() : process_(api_.AddProcess(kPid, "game")) {
        const Bytes page = CodePage(kCode - kGame);
        process_.AddRegion(kGame, kPageSize, PAGE_EXECUTE_READ, MEM_COMMIT, page);
        process_.NameRegion(kGame, "/opt/game/bin/game");
        process_.AddRegion(kGame + kPageSize, kPageSize, PAGE_READWRITE);
        process_.NameRegion(kGame + kPageSize, "/opt/game/bin/game");
        process_.AddRegion(kJit, kPageSize, PAGE_EXECUTE_READWRITE, MEM_COMMIT, CodePage(0x40));
        process_.AddRegion(kLocked, kPageSize, PAGE_NOACCESS, MEM_COMMIT, CodePage(0x40));
        process_.AddRegion(kAfterGap, kPageSize, PAGE_EXECUTE_READ, MEM_COMMIT, CodePage(0));
        process_.NameRegion(kAfterGap, "/usr/lib/x86_64-linux-gnu/libstart.so.1");
        process_.AddRegion(kAfterLocked - kPageSize, kPageSize, PAGE_NOACCESS, MEM_COMMIT,
                           CodePage(0));
        process_.AddRegion(kAfterLocked, kPageSize, PAGE_EXECUTE_READ, MEM_COMMIT, CodePage(0));
    }

    InstructionFind& Start(ViewWidth view = ViewWidth::Bits64, WatchKind kind = WatchKind::Writes) {
        find_ =
            std::make_unique<InstructionFind>(api_, kPid, ViewSpace(api_, view), kind, 0x7ffd0000,
                                              4, std::make_unique<QueuedWatch>(drains_));
        return *find_;
    }

    void Queue(std::vector<WatchHits> hits, std::uint64_t lost = 0, bool ended = false) {
        drains_->push_back({std::move(hits), lost, ended});
    }

    SimulatedProcessApi api_;
    SimulatedProcess& process_;
    std::shared_ptr<std::deque<WatchDrain>> drains_ = std::make_shared<std::deque<WatchDrain>>();
    std::unique_ptr<InstructionFind> find_;
};

TEST_F(InstructionFindTest, GathersHitsByInstructionInOrderOfFirstHit) {
    InstructionFind& find = Start();
    Queue({{kCode + 8, CodeWidth::Bits64, 3}, {kCode + 3, CodeWidth::Bits64, 1}}, 5);
    Queue({{kCode + 3, CodeWidth::Bits64, 2},
           {kCode + 17, CodeWidth::Bits64, 1},
           {kCode + 8, CodeWidth::Bits64, 4}},
          2);
    Queue({});

    find.Update();
    ASSERT_EQ(find.Found().size(), 2u);
    EXPECT_EQ(find.Found()[0],
              (FoundInstruction{kCode + 3, kCode + 8, CodeWidth::Bits64, 3, "game+103",
                                "mov qword ptr [rbx + rcx*8 - 0x10], rdx"}));
    EXPECT_EQ(find.Found()[1], (FoundInstruction{kCode, kCode + 3, CodeWidth::Bits64, 1, "game+100",
                                                 "mov dword ptr [rax + 0x18], ecx"}));
    EXPECT_EQ(find.Lost(), 5u);

    find.Update();
    ASSERT_EQ(find.Found().size(), 3u);
    EXPECT_EQ(find.Found()[0].hits, 7u);
    EXPECT_EQ(find.Found()[1].hits, 3u);
    EXPECT_EQ(find.Found()[2],
              (FoundInstruction{kCode + 15, kCode + 17, CodeWidth::Bits64, 1, "game+10F",
                                "rep movsb byte ptr [rdi], byte ptr [rsi]"}));
    EXPECT_EQ(find.Lost(), 7u);
    EXPECT_FALSE(find.Ended());

    // Nothing new: nothing more to find, and the target is not even opened.
    const std::size_t opens = api_.TotalOpens();
    find.Update();
    EXPECT_EQ(find.Found().size(), 3u);
    EXPECT_EQ(api_.TotalOpens(), opens);
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(InstructionFindTest, HitsOfKnownInstructionsOnlyCount) {
    InstructionFind& find = Start();
    Queue({{kCode + 3, CodeWidth::Bits64, 1}});
    Queue({{kCode + 3, CodeWidth::Bits64, 10}});
    find.Update();
    const std::size_t opens = api_.TotalOpens();
    // Were it read again, the instruction would change.
    process_.Poke(kCode, Bytes{0x90, 0x90, 0x90});
    find.Update();
    ASSERT_EQ(find.Found().size(), 1u);
    EXPECT_EQ(find.Found()[0].hits, 11u);
    EXPECT_EQ(find.Found()[0].text, "mov dword ptr [rax + 0x18], ecx");
    EXPECT_EQ(api_.TotalOpens(), opens);
}

TEST_F(InstructionFindTest, EndedSticks) {
    InstructionFind& find = Start();
    Queue({{kCode + 3, CodeWidth::Bits64, 1}}, 0, true);
    Queue({}, 0, false);
    find.Update();
    EXPECT_TRUE(find.Ended());
    find.Update();
    EXPECT_TRUE(find.Ended());
    EXPECT_EQ(find.Found().size(), 1u);
}

struct PlaceCase {
    const char* name;
    Address after;
    Address address;
    const char* place;
    const char* text;
};

void PrintTo(const PlaceCase& c, std::ostream* out) {
    *out << c.name;
}

const PlaceCase kPlaceCases[] = {
    {"InModule", kCode + 3, kCode, "game+100", "mov dword ptr [rax + 0x18], ecx"},
    {"OutsideModules", kJit + 0x43, kJit + 0x40, "", "mov dword ptr [rax + 0x18], ecx"},
    // The look-behind starts in the unmapped page before the library.
    {"AtMappingStart", kAfterGap + 3, kAfterGap, "libstart.so.1",
     "mov dword ptr [rax + 0x18], ecx"},
    {"AfterPageWithoutAccess", kAfterLocked + 8, kAfterLocked + 3, "",
     "mov qword ptr [rbx + rcx*8 - 0x10], rdx"},
    // Code that cannot be read is named by where the hardware reported it.
    {"NoAccess", kLocked + 0x43, kLocked + 0x43, "", ""},
    {"Unmapped", 0x50000010, 0x50000010, "", ""},
};

class InstructionPlaceTest : public InstructionFindTest,
                             public testing::WithParamInterface<PlaceCase> {};

TEST_P(InstructionPlaceTest, NamesWhereTheInstructionLies) {
    const PlaceCase& c = GetParam();
    InstructionFind& find = Start();
    Queue({{c.after, CodeWidth::Bits64, 2}});
    find.Update();
    ASSERT_EQ(find.Found().size(), 1u);
    EXPECT_EQ(find.Found()[0],
              (FoundInstruction{c.address, c.after, CodeWidth::Bits64, 2, c.place, c.text}));
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Places, InstructionPlaceTest, testing::ValuesIn(kPlaceCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(InstructionFindTest, GoneProcessLeavesItsInstructionUnread) {
    InstructionFind& find = Start();
    api_.RemoveProcess(kPid);
    Queue({{kCode + 3, CodeWidth::Bits64, 1}}, 0, true);
    find.Update();
    ASSERT_EQ(find.Found().size(), 1u);
    EXPECT_EQ(find.Found()[0],
              (FoundInstruction{kCode + 3, kCode + 3, CodeWidth::Bits64, 1, "", ""}));
    EXPECT_TRUE(find.Ended());
}

TEST_F(InstructionFindTest, DecodesThirtyTwoBitCodeAsSuch) {
    // A 32-bit thread and a 64-bit one ending on the same address are two
    // instructions.
    InstructionFind& find = Start(ViewWidth::Bits32, WatchKind::Accesses);
    Queue({{kCode + 20, CodeWidth::Bits32, 1}, {kCode + 20, CodeWidth::Bits64, 1}});
    find.Update();
    ASSERT_EQ(find.Found().size(), 2u);
    EXPECT_EQ(find.Found()[0], (FoundInstruction{kCode + 17, kCode + 20, CodeWidth::Bits32, 1,
                                                 "game+111", "mov dword ptr [esp], ebx"}));
    EXPECT_EQ(find.Found()[1].text, "mov dword ptr [rsp], ebx");
}

TEST_F(InstructionFindTest, ReadsModulesAgainWhenOneIsLoadedOrMoved) {
    InstructionFind& find = Start();
    Queue({{kCode + 3, CodeWidth::Bits64, 1}});
    find.Update();
    ASSERT_EQ(find.Found().at(0).place, "game+100");

    // A library loaded since: where the table read first knows nothing.
    constexpr Address kPlugin = 0x60000000;
    process_.AddRegion(kPlugin, kPageSize, PAGE_EXECUTE_READ, MEM_COMMIT, CodePage(0x20));
    process_.NameRegion(kPlugin, "/usr/lib/x86_64-linux-gnu/libplugin.so");
    Queue({{kPlugin + 0x23, CodeWidth::Bits64, 1}});
    find.Update();
    ASSERT_EQ(find.Found().size(), 2u);
    EXPECT_EQ(find.Found()[1].place, "libplugin.so+20");

    // The game's file unmapped and another library mapped where it was:
    // the table read last still has the game there.
    process_.Unmap(kGame);
    process_.Unmap(kGame + kPageSize);
    process_.AddRegion(kGame, kPageSize, PAGE_EXECUTE_READ, MEM_COMMIT, CodePage(0x100));
    process_.NameRegion(kGame, "/usr/lib/x86_64-linux-gnu/libother.so");
    Queue({{kCode + 8, CodeWidth::Bits64, 1}});
    find.Update();
    ASSERT_EQ(find.Found().size(), 3u);
    EXPECT_EQ(find.Found()[2].place, "libother.so+103");
}

}  // namespace
}  // namespace kova::search
