#include "edit/address_list.h"

#include <algorithm>
#include <numeric>

#include "core/codecs.h"
#include "edit/hold_rule.h"
#include "edit/memory_edit.h"
#include "target/module_table.h"

namespace kova::edit {

AddressList::AddressList(target::ProcessApi& api, const ViewSpaces& views,
                         std::function<void()> onHoldsReleased)
    : api_(api),
      view_(views.narrow),
      resolver_(api),
      holds_(api, views.wide, std::move(onHoldsReleased)) {
    holds_.SetView(view_);
}

void AddressList::SetTarget(ProcessId processId) {
    if (processId != processId_) {
        NewTarget(processId);
    }
}

void AddressList::NewTarget(ProcessId processId) {
    holds_.ReleaseAll();
    resolver_.Forget();
    processId_ = processId;
}

void AddressList::SetView(const AddressSpace& view) {
    if (view == view_) {
        return;
    }
    view_ = view;
    holds_.SetView(view);
}

target::ScopedHandle AddressList::Open() {
    // Opened for each read and closed after it, as every operation on the
    // target is; only the holds keep one.
    return target::OpenTarget(api_, target::kAccessRead, processId_, view_);
}

std::optional<std::size_t> AddressList::IndexOf(Id id) const {
    // Ids are given in the order entries are made, and entries only ever
    // join at the end: they stand sorted by id.
    const auto found =
        std::lower_bound(entries_.begin(), entries_.end(), id,
                         [](const AddressEntry& entry, Id wanted) { return entry.id < wanted; });
    if (found == entries_.end() || found->id != id) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - entries_.begin());
}

const AddressEntry* AddressList::Find(Id id) const {
    const std::optional<std::size_t> index = IndexOf(id);
    return index ? &entries_[*index] : nullptr;
}

AddressEntry* AddressList::Entry(Id id) {
    const std::optional<std::size_t> index = IndexOf(id);
    return index ? &entries_[*index] : nullptr;
}

std::string AddressList::Written(std::string_view text, const AddressExpression& expression,
                                 AddressExpression& kept) {
    kept = expression;
    if (!expression.plain) {
        return std::string(TrimBlanks(text));
    }
    // A place in a module is kept as the module's, which finds it again
    // when the program starts at another base.
    if (const target::ScopedHandle handle = Open()) {
        if (const auto relative =
                target::ModuleRelative(resolver_.Modules(handle.get(), view_), expression.number)) {
            kept = *relative;
            return FormatAddressExpression(kept, view_);
        }
    }
    return view_.Hex(expression.number);
}

std::optional<AddressList::Id> AddressList::Add(std::string_view address, std::string description,
                                                const NumberFormat& format) {
    const std::optional<AddressExpression> parsed = ParseAddressExpression(address);
    if (!parsed) {
        return std::nullopt;
    }
    AddressEntry entry;
    entry.id = nextId_++;
    entry.address = Written(address, *parsed, entry.expression);
    entry.description = std::move(description);
    entry.format = format;
    entries_.push_back(std::move(entry));
    return entries_.back().id;
}

bool AddressList::SetAddress(Id id, std::string_view address) {
    AddressEntry* entry = Entry(id);
    const std::optional<AddressExpression> parsed = ParseAddressExpression(address);
    if (entry == nullptr || !parsed) {
        return false;
    }
    entry->address = Written(address, *parsed, entry->expression);
    if (IsHeld(id)) {
        Hold(id, entry->rule);
    }
    return true;
}

void AddressList::SetDescription(Id id, std::string description) {
    if (AddressEntry* entry = Entry(id)) {
        entry->description = std::move(description);
    }
}

void AddressList::Remove(std::span<const Id> ids) {
    for (const Id id : ids) {
        holds_.Release(id);
    }
    std::erase_if(entries_, [ids](const AddressEntry& entry) {
        return std::find(ids.begin(), ids.end(), entry.id) != ids.end();
    });
}

void AddressList::Replace(std::span<const TableEntry> table) {
    // A table made for one program must not write into another: nothing
    // of it is held until the user holds it.
    holds_.ReleaseAll();
    std::vector<AddressEntry> entries;
    for (const TableEntry& row : table) {
        const std::optional<AddressExpression> parsed = ParseAddressExpression(row.address);
        if (!parsed) {
            continue;
        }
        entries.push_back({nextId_++, row.description, row.address, *parsed, row.format, row.hold});
    }
    entries_ = std::move(entries);
}

std::vector<TableEntry> AddressList::Table() const {
    std::vector<TableEntry> table;
    table.reserve(entries_.size());
    for (const AddressEntry& entry : entries_) {
        table.push_back({entry.description, entry.address, entry.format, entry.rule});
    }
    return table;
}

std::vector<EntryState> AddressList::Read() {
    std::vector<std::size_t> every(entries_.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    return ReadEntries(every);
}

EntryState AddressList::Read(Id id) {
    const std::optional<std::size_t> index = IndexOf(id);
    if (!index) {
        return {};
    }
    return ReadEntries({*index}).front();
}

std::vector<EntryState> AddressList::ReadEntries(const std::vector<std::size_t>& indices) {
    std::vector<EntryState> states(indices.size());
    if (indices.empty()) {
        return states;
    }
    const target::ScopedHandle opened = Open();
    if (!opened) {
        return states;
    }
    const target::HANDLE handle = opened.get();
    expressions_.clear();
    for (const std::size_t k : indices) {
        expressions_.push_back(&entries_[k].expression);
    }
    resolved_.assign(indices.size(), std::nullopt);
    resolver_.Resolve(handle, view_, expressions_, resolved_);

    // Every value in one read: a piece an entry that resolved.
    pieces_.clear();
    std::size_t total = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        states[i].address = resolved_[i];
        if (resolved_[i]) {
            const auto width = static_cast<std::uint32_t>(entries_[indices[i]].format.Width());
            pieces_.push_back({*resolved_[i], width});
            total += width;
        }
    }
    bytes_.resize(total);
    whole_.resize(pieces_.size());
    if (!pieces_.empty()) {
        api_.ReadScattered(handle, pieces_, bytes_, whole_);
    }
    std::size_t piece = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (!resolved_[i]) {
            continue;
        }
        if (whole_[piece] != 0) {
            states[i].value = LoadNumber(entries_[indices[i]].format, Bytes(bytes_).subspan(at));
        }
        at += pieces_[piece].count;
        ++piece;
    }
    // The holds by the entries' places among those asked for.
    std::vector<std::size_t> asked(entries_.size(), indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        asked[indices[i]] = i;
    }
    for (const HoldSet::Hold& hold : holds_.Holds()) {
        if (const std::optional<std::size_t> k = IndexOf(hold.id);
            k && asked[*k] < indices.size()) {
            states[asked[*k]].held = hold.typed;
        }
    }
    return states;
}

AddressList::Outcome AddressList::WriteValue(Id id, std::string_view text) {
    const AddressEntry* entry = Find(id);
    if (entry == nullptr) {
        return Outcome::Unknown;
    }
    const NumberFormat format = entry->format;
    if (!ParseNumber(format, text)) {
        return Outcome::Invalid;
    }
    const std::optional<Address> address = Read(id).address;
    if (!address) {
        return Outcome::Unresolved;
    }
    EditSession session(api_, processId_, view_);
    if (!session) {
        return Outcome::NotOpened;
    }
    session.WriteNumber(*address, text, format);
    return Outcome::Done;
}

AddressList::Outcome AddressList::Hold(Id id, std::string_view rule) {
    AddressEntry* entry = Entry(id);
    if (entry == nullptr) {
        return Outcome::Unknown;
    }
    const std::string typed(TrimBlanks(rule));
    if (typed.empty()) {
        Release(id);
        return Outcome::Done;
    }
    const std::optional<HoldRule> parsed = ParseHoldRule(typed, entry->format);
    if (!parsed) {
        return Outcome::Invalid;
    }
    entry->rule = typed;
    // Nothing is said when the first write fails: the list shows what is
    // held.
    return holds_.Add(id, processId_, entry->expression, *parsed, typed) ? Outcome::Done
                                                                         : Outcome::NotOpened;
}

AddressList::Outcome AddressList::HoldAtValueNow(Id id) {
    const AddressEntry* entry = Find(id);
    if (entry == nullptr) {
        return Outcome::Unknown;
    }
    const EntryState state = Read(id);
    if (!state.address) {
        return Outcome::Unresolved;
    }
    if (!state.value) {
        return Outcome::NotOpened;
    }
    return Hold(id, FormatNumber(entry->format, *state.value));
}

bool AddressList::Release(Id id) {
    return holds_.Release(id);
}

void AddressList::ReleaseAll() {
    holds_.ReleaseAll();
}

bool AddressList::IsHeld(Id id) const {
    const std::vector<HoldSet::Hold> holds = holds_.Holds();
    return std::any_of(holds.begin(), holds.end(),
                       [id](const HoldSet::Hold& hold) { return hold.id == id; });
}

std::vector<HoldSet::Hold> AddressList::Holds() const {
    return holds_.Holds();
}

std::optional<AddressList::Id> AddressList::EntryAt(Address address, const NumberFormat& format) {
    const std::vector<EntryState> states = Read();
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        if (states[k].address == address && entries_[k].format == format) {
            return entries_[k].id;
        }
    }
    return std::nullopt;
}

std::optional<AddressList::Id> AddressList::HoldAt(Address address, const NumberFormat& format,
                                                   std::string_view rule) {
    // Empty releases a hold in the list's own cell; here it holds nothing.
    if (TrimBlanks(rule).empty()) {
        return std::nullopt;
    }
    std::optional<Id> id = EntryAt(address, format);
    const bool made = !id;
    if (made) {
        id = Add(view_.Hex(address), "", format);
    }
    if (!id || Hold(*id, rule) == Outcome::Invalid) {
        // A rule that is no rule makes no entry.
        if (made && id) {
            Remove(std::vector<Id>{*id});
        }
        return std::nullopt;
    }
    return id;
}

}  // namespace kova::edit
