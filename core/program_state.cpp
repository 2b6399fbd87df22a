#include "core/program_state.h"

#include <algorithm>

namespace kova {

void ProgramState::AllocatePattern() {
    Pattern = std::make_unique<std::array<std::uint8_t, kPatternCapacity>>();
    PatternLength = 0;
}

bool ProgramState::ReleasePattern() {
    if (!Pattern) {
        return false;
    }
    Pattern.reset();
    PatternLength = 0;
    return true;
}

std::span<const std::uint8_t> ProgramState::PatternBytes() const {
    if (!Pattern || PatternLength <= 0) {
        return {};
    }
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(PatternLength), Pattern->size());
    return {Pattern->data(), n};
}

bool ProgramState::ChooseTarget(ProcessId processId, std::optional<std::uint64_t> started) {
    const bool same =
        processId == TargetPid && (!started || !TargetStarted || *started == *TargetStarted);
    TargetPid = processId;
    TargetStarted = started;
    return !same;
}

Address ProgramState::OfferedAddress() const {
    if (Chosen && Chosen->process == TargetPid && Chosen->viewAddress == ViewAddress) {
        return Chosen->address;
    }
    return ViewAddress;
}

std::span<std::uint8_t> ProgramState::PatternBuffer() {
    if (!Pattern) {
        return {};
    }
    return {Pattern->data(), Pattern->size()};
}

}  // namespace kova
