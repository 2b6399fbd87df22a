#include "search/instruction_find.h"

#include <algorithm>
#include <utility>

#include "core/address_expression.h"
#include "target/scoped_handle.h"

namespace kova::search {

InstructionFind::InstructionFind(target::ProcessApi& api, ProcessId pid, const AddressSpace& space,
                                 target::WatchKind kind, Address watched, unsigned width,
                                 std::unique_ptr<target::ProcessWatch> watch)
    : api_(api),
      pid_(pid),
      space_(space),
      kind_(kind),
      watched_(watched),
      width_(width),
      watch_(std::move(watch)) {}

InstructionFind::~InstructionFind() = default;

void InstructionFind::Update() {
    target::WatchDrain drain = watch_->Drain();
    lost_ += drain.lost;
    ended_ = ended_ || drain.ended;
    modulesReadThisUpdate_ = false;

    // The target is opened only when there is something new to read, and
    // once for all of it.
    std::optional<target::ScopedHandle> process;
    for (const target::WatchHits& hits : drain.hits) {
        const auto report = std::make_pair(hits.after, hits.width);
        if (const auto known = byReport_.find(report); known != byReport_.end()) {
            found_[known->second].hits += hits.count;
            continue;
        }
        if (!process) {
            process.emplace(api_, api_.OpenProcess(target::kAccessRead, pid_, space_));
        }
        byReport_.emplace(report, found_.size());
        found_.push_back(Identify(process->get(), hits));
    }
}

FoundInstruction InstructionFind::Identify(target::HANDLE process, const target::WatchHits& hits) {
    FoundInstruction found;
    found.address = hits.after;
    found.after = hits.after;
    found.width = hits.width;
    found.hits = hits.count;
    if (process == target::kNoHandle) {
        return found;
    }
    const std::vector<std::uint8_t> before = BytesBefore(process, hits.after);
    if (const std::optional<Instruction> instruction =
            DisassemblerFor(hits.width).EndingAt(before, hits.after, kind_)) {
        found.address = instruction->address;
        found.text = instruction->text;
    }
    found.place = Place(process, found.address);
    return found;
}

std::vector<std::uint8_t> InstructionFind::BytesBefore(target::HANDLE process, Address after) {
    const Address first = after - std::min<Address>(after, Disassembler::kLookBehind);
    std::vector<std::uint8_t> bytes(after - first);
    if (bytes.empty() ||
        api_.ReadProcessMemory(process, first, bytes) == static_cast<std::uint32_t>(bytes.size())) {
        return bytes;
    }
    // A read stops at the first byte it cannot reach: where the look-behind
    // starts before the mapping that holds the code, the bytes of the
    // code's own page are what there is. They cannot reach across more than
    // one page boundary.
    const Address page = std::max(first, PageOf(after - 1));
    if (page == first) {
        return {};
    }
    bytes.assign(after - page, 0);
    if (api_.ReadProcessMemory(process, page, bytes) != static_cast<std::uint32_t>(bytes.size())) {
        return {};
    }
    return bytes;
}

std::string InstructionFind::Place(target::HANDLE process, Address address) {
    auto reread = [&] {
        modules_ = target::ModuleTable::Read(api_, process, space_);
        modulesReadThisUpdate_ = true;
    };
    if (!modules_) {
        reread();
    }
    const target::Module* module = modules_->Holding(address);
    // A module loaded since the table was read, or one mapped again
    // elsewhere, is found only by reading it again.
    if (!modulesReadThisUpdate_ &&
        (module == nullptr || !target::StillMapped(api_, process, *module))) {
        reread();
    }
    const std::optional<AddressExpression> relative = target::ModuleRelative(*modules_, address);
    return relative ? FormatAddressExpression(*relative, space_) : std::string();
}

const Disassembler& InstructionFind::DisassemblerFor(target::CodeWidth width) {
    std::unique_ptr<Disassembler>& engine = width == target::CodeWidth::Bits64 ? wide_ : narrow_;
    if (!engine) {
        engine = std::make_unique<Disassembler>(width);
    }
    return *engine;
}

}  // namespace kova::search
