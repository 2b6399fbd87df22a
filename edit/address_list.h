// The address list: finds that last. Each entry names a place by an address
// expression (core/address_expression.h), which is resolved anew at every
// read, write and hold, so a module-relative entry finds its place again in
// a program started anew, and a pointer entry follows its pointers. Entries
// keep a description, the number format of their value and the hold rule
// they were held by last.
//
// The list belongs to no process: choosing another keeps the entries and
// releases their holds. Every hold is an entry's, under the entry's id; the
// holds are written by their own thread (hold_runner.h).
//
// Used from one thread, but for the release callback, which comes from the
// holds' thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_expression.h"
#include "core/address_space.h"
#include "core/number_format.h"
#include "core/process_id.h"
#include "edit/address_table.h"
#include "edit/hold_runner.h"
#include "target/address_resolver.h"
#include "target/process_api.h"
#include "target/scoped_handle.h"

namespace kova::edit {

struct AddressEntry {
    using Id = std::uint64_t;
    Id id = 0;
    std::string description;  // UTF-8
    std::string address;      // the expression as written, UTF-8
    AddressExpression expression;
    NumberFormat format;
    // The hold rule as typed when last held, kept after a release and from
    // an opened table; empty when there is none.
    std::string rule;
};

// What a read found of an entry.
struct EntryState {
    std::optional<Address> address;   // where it points now; none when it does not resolve
    std::optional<NumberBits> value;  // none when it cannot be read
    // The rule it is held by now; none when not held.
    std::optional<std::string> held;
};

class AddressList {
  public:
    using Id = AddressEntry::Id;

    enum class Outcome {
        Done,
        Invalid,     // the text is not a number (a rule) of the entry's format
        Unresolved,  // the entry points nowhere now
        NotOpened,   // the target does not open for it
        Unknown,     // no entry of that id
    };

    // Holds reach the whole of a process (views.wide); onHoldsReleased is
    // called from the holds' thread after a round released some.
    AddressList(target::ProcessApi& api, const ViewSpaces& views,
                std::function<void()> onHoldsReleased);
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;

    // The process the entries are read in. Another one releases every hold
    // and forgets the modules read; the entries stay.
    void SetTarget(ProcessId processId);
    // The same for a process that holds the id of the one before.
    void NewTarget(ProcessId processId);
    ProcessId Target() const { return processId_; }
    // The view whose pointers the expressions read and which must name
    // their addresses.
    void SetView(const AddressSpace& view);
    const AddressSpace& View() const { return view_; }

    const std::vector<AddressEntry>& Entries() const { return entries_; }
    const AddressEntry* Find(Id id) const;

    // A new entry after the others, of the format. A plain number that lies
    // in a module of the target is kept as `module+offset`, any other plain
    // number in the view's digits, any other expression as written. None
    // when the text does not parse.
    std::optional<Id> Add(std::string_view address, std::string description,
                          const NumberFormat& format);
    // False, changing nothing, when the text does not parse. A held entry
    // is held at its new address.
    bool SetAddress(Id id, std::string_view address);
    void SetDescription(Id id, std::string description);
    // Removes the entries, releasing their holds.
    void Remove(std::span<const Id> ids);

    // An opened table replaces the list; none of its entries is held, each
    // keeps its rule. The table's addresses must parse, as a table read
    // gives them.
    void Replace(std::span<const TableEntry> table);
    // The list as a table is saved.
    std::vector<TableEntry> Table() const;

    // Where every entry points now and what it holds there, in the order of
    // Entries(): one resolution of them all and one scattered read of
    // their values.
    std::vector<EntryState> Read();
    EntryState Read(Id id);

    // Writes the plain number the text holds, as Edit Number does.
    Outcome WriteValue(Id id, std::string_view text);
    // Holds the entry by a rule as Hold Number reads it (N, >= N, <= N);
    // an empty text releases it.
    Outcome Hold(Id id, std::string_view rule);
    // Holds the entry at the value it has now.
    Outcome HoldAtValueNow(Id id);
    bool Release(Id id);
    void ReleaseAll();
    bool IsHeld(Id id) const;
    // The holds, in the order made.
    std::vector<HoldSet::Hold> Holds() const;

    // The entry that points at address now in the format, the first one
    // where several do; none when no entry does.
    std::optional<Id> EntryAt(Address address, const NumberFormat& format);
    // Hold Number: holds the entry of the address in the format by the
    // rule, made as Add makes it when there is none. None, making nothing,
    // for a rule that is not one, the empty text included.
    std::optional<Id> HoldAt(Address address, const NumberFormat& format, std::string_view rule);

  private:
    std::optional<std::size_t> IndexOf(Id id) const;
    AddressEntry* Entry(Id id);
    // What a read finds of the entries at these indices, in their order.
    std::vector<EntryState> ReadEntries(const std::vector<std::size_t>& indices);
    // The target, opened for reading in the view.
    target::ScopedHandle Open();
    // The text a new entry keeps for the expression typed as text.
    std::string Written(std::string_view text, const AddressExpression& expression,
                        AddressExpression& kept);

    target::ProcessApi& api_;
    AddressSpace view_;
    ProcessId processId_ = kNoProcess;
    target::AddressResolver resolver_;
    HoldRunner holds_;
    std::vector<AddressEntry> entries_;  // in the order made, and so by id
    Id nextId_ = 1;
    // Reused by the reads.
    std::vector<const AddressExpression*> expressions_;
    std::vector<std::optional<Address>> resolved_;
    std::vector<target::ReadPiece> pieces_;
    std::vector<std::uint8_t> bytes_, whole_;
};

}  // namespace kova::edit
