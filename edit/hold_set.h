// Numbers held in one target: each where its address expression points at
// that round (a pointer entry's hold follows its pointers, never writing at
// a stale address), in its format, by its rule (hold_rule.h), written again
// on every round the caller runs (hold_runner.h: every 100 ms) until
// released. A hold whose expression does not resolve at a round is left
// alone that round and kept.
//
// One handle stays open on the target while anything is held, so that no
// round can reach a process that took over the id after the target ended;
// it asks for the target's regions anew at the start of each round, so
// that every write honours the protections of its moment, as an edit's
// does.
//
// A round costs few calls, however many holds there are:
// - one scattered read of the holds whose rule looks at the value in memory
//   (>= N, <= N): one piece a page that holds any, from the first such
//   hold's first byte there to the last one's last;
// - one write for each run of bytes of the holds to be written in this
//   round that lie next to each other or overlap. Bytes between holds are
//   never written, nor those of a hold whose rule the value keeps: the
//   target may be changing them, and a write of what was read a moment ago
//   would undo that.
// Where holds overlap, the later one's bytes are written. A hold whose bytes
// cannot be read (where its rule needs them) or written in full is
// released, silently; once none is left the handle closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/address_expression.h"
#include "core/address_space.h"
#include "core/process_id.h"
#include "edit/hold_rule.h"
#include "target/address_resolver.h"
#include "target/process_api.h"
#include "target/scoped_handle.h"

namespace kova::edit {

class HoldSet {
  public:
    using Id = std::uint64_t;

    struct Hold {
        Id id = 0;
        AddressExpression where;
        // Where the last round found it; none when it did not resolve.
        std::optional<Address> address;
        HoldRule rule;
        std::string typed;  // the rule as typed, for the list of holds
    };

    // The target is opened in space, where the holds' addresses lie; their
    // expressions resolve in space too until SetView says otherwise.
    HoldSet(target::ProcessApi& api, const AddressSpace& space);
    HoldSet(const HoldSet&) = delete;
    HoldSet& operator=(const HoldSet&) = delete;

    // Holds rule at address in processId: opens the target for the first
    // hold (releasing the holds of any other process before), writes N now
    // where the rule asks it, and keeps the hold. False, holding nothing
    // more, when the target does not open or that first round of the hold
    // fails as a round would release it.
    bool Add(ProcessId processId, Address address, const HoldRule& rule, std::string typed);
    // The same for the hold of that id, the caller's (a hold it had is
    // replaced), where the expression points at each round.
    bool Add(Id id, ProcessId processId, const AddressExpression& where, const HoldRule& rule,
             std::string typed);

    // The view whose pointers the expressions read (4 or 8 bytes), which
    // must name where they point. A hold at a number stays where it is in
    // every view.
    void SetView(const AddressSpace& view);

    // Stops holding; false when the id is not held.
    bool Release(Id id);
    void ReleaseAll();

    // One round over every hold; gives how many it released.
    std::size_t Apply();

    // In the order they were made.
    const std::vector<Hold>& Holds() const { return holds_; }
    bool Empty() const { return holds_.empty(); }
    // The process held in; kNoProcess when nothing is held.
    ProcessId Target() const { return processId_; }

  private:
    // A round over the holds at these indices, sorted by address; marks in
    // failed (one entry a hold) those whose bytes could not be moved.
    void Round(const std::vector<std::size_t>& byAddress, std::vector<std::uint8_t>& failed);
    // Reads the values the holds' rules look at, into found; marks failed
    // those that could not be read.
    void ReadBounded(const std::vector<std::size_t>& byAddress, std::vector<NumberBits>& found,
                     std::vector<std::uint8_t>& failed);
    // Writes one run of holds, the indices in address order, whose bytes
    // reach from first to end.
    void WriteRun(std::vector<std::size_t>& run, Address first, Address end, bool overlapping,
                  std::vector<std::uint8_t>& failed);
    // Drops the failed holds; gives how many.
    std::size_t Drop(const std::vector<std::uint8_t>& failed);
    const std::vector<std::size_t>& ByAddress();

    target::ProcessApi& api_;
    const AddressSpace space_;
    std::optional<target::ScopedHandle> handle_;  // open while anything is held
    ProcessId processId_ = kNoProcess;
    std::vector<Hold> holds_;
    Id nextId_ = 1;
    // Resolves the holds' expressions where the round needs it: gives
    // whether any moved since the last.
    bool Resolve(const std::vector<std::size_t>& holds);

    // Indices of holds_ by address, rebuilt when holds come or go, or move.
    std::vector<std::size_t> byAddress_;
    bool sorted_ = true;
    AddressSpace view_;
    target::AddressResolver resolver_;
    std::vector<const AddressExpression*> expressions_;
    std::vector<std::optional<Address>> resolved_;
    // The rounds' buffers, reused.
    std::vector<target::ReadPiece> pieces_;
    std::vector<std::uint8_t> readBytes_, whole_, writeBytes_;
};

}  // namespace kova::edit
