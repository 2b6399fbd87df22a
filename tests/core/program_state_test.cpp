// Which choice of a process is another process, and which address the
// prompts offer after a result was chosen.
#include <gtest/gtest.h>

#include <optional>

#include "core/program_state.h"

namespace kova {
namespace {

TEST(ChooseTarget, AnotherIdOrTheSameIdStartedLaterIsAnotherProcess) {
    const std::optional<std::uint64_t> unknown;
    const struct {
        const char* what;
        ProcessId before;
        std::optional<std::uint64_t> startedBefore;
        ProcessId chosen;
        std::optional<std::uint64_t> started;
        bool another;
    } cases[] = {
        {"the first choice", kNoProcess, unknown, 0x42, 100, true},
        {"the same process again", 0x42, 100, 0x42, 100, false},
        {"another id", 0x42, 100, 0x43, 100, true},
        {"the same id, started later", 0x42, 100, 0x42, 250, true},
        {"the same id, its start not told now", 0x42, 100, 0x42, unknown, false},
        {"the same id, its start not told before", 0x42, unknown, 0x42, 250, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramState state;
        state.TargetPid = c.before;
        state.TargetStarted = c.startedBefore;
        EXPECT_EQ(state.ChooseTarget(c.chosen, c.started), c.another);
        EXPECT_EQ(state.TargetPid, c.chosen);
        EXPECT_EQ(state.TargetStarted, c.started);
    }
}

TEST(OfferedAddress, TheChosenResultWhileTheViewStaysAtItsRowInTheSameProcess) {
    ProgramState state;
    state.TargetPid = 0x42;
    state.ViewAddress = 0x500FF0;
    EXPECT_EQ(state.OfferedAddress(), 0x500FF0u) << "nothing chosen";
    state.Chosen = ProgramState::ChosenResult{0x500FFE, 0x500FF0, 0x42};
    EXPECT_EQ(state.OfferedAddress(), 0x500FFEu);
    state.ViewAddress = 0x501000;
    EXPECT_EQ(state.OfferedAddress(), 0x501000u) << "the view moved";
    state.ViewAddress = 0x500FF0;
    state.TargetPid = 0x43;
    EXPECT_EQ(state.OfferedAddress(), 0x500FF0u) << "another process";
}

}  // namespace
}  // namespace kova
