// A find of the instructions that write (or read and write) a value: what a
// running watch (target/process_watch.h) catches, gathered by instruction,
// each found once in the target's code, decoded, and named by its module.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/address_space.h"
#include "core/process_id.h"
#include "search/disassembler.h"
#include "target/module_table.h"
#include "target/process_api.h"
#include "target/process_watch.h"

namespace kova::search {

struct FoundInstruction {
    // Where the instruction starts; where the hardware reported the hit
    // (right after it) when no instruction decodes there.
    Address address = 0;
    Address after = 0;  // as the hardware reported it
    target::CodeWidth width = target::CodeWidth::Bits64;
    std::uint64_t hits = 0;
    std::string place;  // `module+offset` as the address list writes it; empty outside modules
    std::string text;   // Intel syntax; empty when its bytes could not be read or decoded

    bool operator==(const FoundInstruction&) const = default;
};

class InstructionFind {
  public:
    // Takes the watch over: the find ends when this ends. The target is
    // read (its code, its modules) through api in space.
    InstructionFind(target::ProcessApi& api, ProcessId pid, const AddressSpace& space,
                    target::WatchKind kind, Address watched, unsigned width,
                    std::unique_ptr<target::ProcessWatch> watch);
    ~InstructionFind();
    InstructionFind(const InstructionFind&) = delete;
    InstructionFind& operator=(const InstructionFind&) = delete;

    // Takes in what the watch caught since the last call. An instruction
    // seen for the first time is read from the target, decoded and named
    // once; later hits only count. Never waits on the target.
    void Update();

    // Every instruction found, in the order of its first hit.
    const std::vector<FoundInstruction>& Found() const { return found_; }
    std::uint64_t Lost() const { return lost_; }
    bool Ended() const { return ended_; }  // the process has gone

    ProcessId Pid() const { return pid_; }
    target::WatchKind Kind() const { return kind_; }
    Address Watched() const { return watched_; }
    unsigned Width() const { return width_; }

  private:
    FoundInstruction Identify(target::HANDLE process, const target::WatchHits& hits);
    // The bytes just before after, as many of the last kLookBehind as can
    // be read.
    std::vector<std::uint8_t> BytesBefore(target::HANDLE process, Address after);
    std::string Place(target::HANDLE process, Address address);
    const Disassembler& DisassemblerFor(target::CodeWidth width);

    target::ProcessApi& api_;
    ProcessId pid_;
    AddressSpace space_;
    target::WatchKind kind_;
    Address watched_;
    unsigned width_;
    std::unique_ptr<target::ProcessWatch> watch_;
    std::vector<FoundInstruction> found_;
    // Index into found_ by what the hardware reported.
    std::map<std::pair<Address, target::CodeWidth>, std::size_t> byReport_;
    std::uint64_t lost_ = 0;
    bool ended_ = false;
    // Read when an instruction is first named, again when one lies in no
    // module of it or a module it names has moved: at most once an Update.
    std::optional<target::ModuleTable> modules_;
    bool modulesReadThisUpdate_ = false;
    std::unique_ptr<Disassembler> wide_, narrow_;  // made at the first hit of each width
};

}  // namespace kova::search
