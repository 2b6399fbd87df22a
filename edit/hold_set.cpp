#include "edit/hold_set.h"

#include <algorithm>
#include <numeric>
#include <span>

namespace kova::edit {

namespace {

Address EndOf(const HoldSet::Hold& hold) {
    return *hold.address + hold.rule.format.Width();
}

// A plain number needs no resolving: it is where it says.
bool Fixed(const AddressExpression& where) {
    return where.module.empty() && where.levels.empty();
}

}  // namespace

HoldSet::HoldSet(target::ProcessApi& api, const AddressSpace& space)
    : api_(api), space_(space), view_(space), resolver_(api) {}

void HoldSet::SetView(const AddressSpace& view) {
    view_ = view;
}

bool HoldSet::Add(ProcessId processId, Address address, const HoldRule& rule, std::string typed) {
    AddressExpression where;
    where.number = address;
    where.plain = true;
    return Add(nextId_, processId, where, rule, std::move(typed));
}

bool HoldSet::Add(Id id, ProcessId processId, const AddressExpression& where, const HoldRule& rule,
                  std::string typed) {
    Release(id);
    nextId_ = std::max(nextId_, id + 1);
    if (processId != processId_) {
        ReleaseAll();
    }
    if (!handle_) {
        handle_.emplace(api_, api_.OpenProcess(target::kAccessAll, processId, space_));
        if (!*handle_) {
            handle_.reset();
            return false;
        }
        processId_ = processId;
    }
    holds_.push_back({id, where, std::nullopt, rule, std::move(typed)});
    sorted_ = false;
    api_.RefreshRegions(handle_->get());
    const std::vector<std::size_t> added{holds_.size() - 1};
    Resolve(added);
    std::vector<std::uint8_t> failed(holds_.size(), 0);
    Round(added, failed);
    return Drop(failed) == 0;
}

bool HoldSet::Release(Id id) {
    const auto found = std::find_if(holds_.begin(), holds_.end(),
                                    [id](const Hold& hold) { return hold.id == id; });
    if (found == holds_.end()) {
        return false;
    }
    std::vector<std::uint8_t> released(holds_.size(), 0);
    released[static_cast<std::size_t>(found - holds_.begin())] = 1;
    Drop(released);
    return true;
}

void HoldSet::ReleaseAll() {
    Drop(std::vector<std::uint8_t>(holds_.size(), 1));
}

std::size_t HoldSet::Apply() {
    if (holds_.empty()) {
        return 0;
    }
    api_.RefreshRegions(handle_->get());
    std::vector<std::size_t> every(holds_.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    if (Resolve(every)) {
        sorted_ = false;
    }
    std::vector<std::uint8_t> failed(holds_.size(), 0);
    Round(ByAddress(), failed);
    return Drop(failed);
}

bool HoldSet::Resolve(const std::vector<std::size_t>& holds) {
    expressions_.clear();
    std::vector<std::size_t> asked;
    bool moved = false;
    for (const std::size_t k : holds) {
        Hold& hold = holds_[k];
        if (Fixed(hold.where)) {
            // A number stays where it was held in any view, as every hold
            // made at an address always has.
            const std::optional<Address> at =
                space_.Wrap(hold.where.number + static_cast<Address>(hold.where.offset));
            moved |= at != hold.address;
            hold.address = at;
            continue;
        }
        expressions_.push_back(&hold.where);
        asked.push_back(k);
    }
    if (asked.empty()) {
        return moved;
    }
    resolved_.assign(asked.size(), std::nullopt);
    resolver_.Resolve(handle_->get(), view_, expressions_, resolved_);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        Hold& hold = holds_[asked[i]];
        moved |= resolved_[i] != hold.address;
        hold.address = resolved_[i];
    }
    return moved;
}

const std::vector<std::size_t>& HoldSet::ByAddress() {
    if (!sorted_) {
        byAddress_.resize(holds_.size());
        std::iota(byAddress_.begin(), byAddress_.end(), std::size_t{0});
        // Stable: holds at one address stay in the order made.
        // Holds that did not resolve sort first; the rounds pass them by.
        std::stable_sort(
            byAddress_.begin(), byAddress_.end(),
            [this](std::size_t a, std::size_t b) { return holds_[a].address < holds_[b].address; });
        sorted_ = true;
    }
    return byAddress_;
}

void HoldSet::Round(const std::vector<std::size_t>& byAddress, std::vector<std::uint8_t>& failed) {
    std::vector<NumberBits> found(holds_.size(), 0);
    ReadBounded(byAddress, found, failed);

    // The holds to write this round, in runs of bytes that touch.
    std::vector<std::size_t> run;
    Address first = 0;
    Address end = 0;
    bool overlapping = false;
    for (const std::size_t k : byAddress) {
        const Hold& hold = holds_[k];
        if (!hold.address || failed[k] != 0 || hold.rule.Allows(found[k])) {
            continue;
        }
        if (!run.empty() && *hold.address <= end) {
            overlapping |= *hold.address < end;
            end = std::max(end, EndOf(hold));
        } else {
            if (!run.empty()) {
                WriteRun(run, first, end, overlapping, failed);
            }
            run.clear();
            first = *hold.address;
            end = EndOf(hold);
            overlapping = false;
        }
        run.push_back(k);
    }
    if (!run.empty()) {
        WriteRun(run, first, end, overlapping, failed);
    }
}

void HoldSet::ReadBounded(const std::vector<std::size_t>& byAddress, std::vector<NumberBits>& found,
                          std::vector<std::uint8_t>& failed) {
    // One piece a page, from the first bounded hold starting there to the
    // end of the last; pieceOf tells each hold's piece.
    pieces_.clear();
    std::vector<std::size_t> pieceOf(holds_.size(), 0);
    std::size_t total = 0;
    for (const std::size_t k : byAddress) {
        const Hold& hold = holds_[k];
        if (!hold.address || hold.rule.kind == HoldKind::Exactly) {
            continue;
        }
        if (pieces_.empty() || PageOf(pieces_.back().address) != PageOf(*hold.address)) {
            pieces_.push_back({*hold.address, 0});
        }
        target::ReadPiece& piece = pieces_.back();
        const Address end = std::max(piece.address + piece.count, EndOf(hold));
        total += static_cast<std::size_t>(end - piece.address) - piece.count;
        piece.count = static_cast<std::uint32_t>(end - piece.address);
        pieceOf[k] = pieces_.size() - 1;
    }
    if (pieces_.empty()) {
        return;
    }
    readBytes_.resize(total);
    whole_.resize(pieces_.size());
    api_.ReadScattered(handle_->get(), pieces_, readBytes_, whole_);

    std::vector<std::size_t> startOf(pieces_.size(), 0);  // where each piece's bytes are
    for (std::size_t p = 1; p < pieces_.size(); ++p) {
        startOf[p] = startOf[p - 1] + pieces_[p - 1].count;
    }
    std::uint8_t alone[8];
    for (const std::size_t k : byAddress) {
        const Hold& hold = holds_[k];
        if (!hold.address || hold.rule.kind == HoldKind::Exactly) {
            continue;
        }
        const std::size_t p = pieceOf[k];
        const std::size_t width = hold.rule.format.Width();
        if (whole_[p] != 0) {
            const std::size_t at =
                startOf[p] + static_cast<std::size_t>(*hold.address - pieces_[p].address);
            found[k] = LoadNumber(hold.rule.format,
                                  std::span<const std::uint8_t>(readBytes_).subspan(at, width));
            continue;
        }
        // A page whose piece fell short, as at the end of a readable region:
        // its holds are read one by one, so the others still count.
        const auto bytes = std::span<std::uint8_t>(alone).first(width);
        if (api_.ReadProcessMemory(handle_->get(), *hold.address, bytes) == width) {
            found[k] = LoadNumber(hold.rule.format, bytes);
        } else {
            failed[k] = 1;
        }
    }
}

void HoldSet::WriteRun(std::vector<std::size_t>& run, Address first, Address end, bool overlapping,
                       std::vector<std::uint8_t>& failed) {
    if (overlapping) {
        // The later hold's bytes go in last.
        std::sort(run.begin(), run.end());
    }
    writeBytes_.resize(static_cast<std::size_t>(end - first));
    for (const std::size_t k : run) {
        const Hold& hold = holds_[k];
        StoreNumber(hold.rule.format, hold.rule.value,
                    std::span<std::uint8_t>(writeBytes_)
                        .subspan(static_cast<std::size_t>(*hold.address - first),
                                 hold.rule.format.Width()));
    }
    const std::uint32_t written = api_.WriteProcessMemory(handle_->get(), first, writeBytes_);
    for (const std::size_t k : run) {
        if (EndOf(holds_[k]) > first + written) {
            failed[k] = 1;
        }
    }
}

std::size_t HoldSet::Drop(const std::vector<std::uint8_t>& failed) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < holds_.size(); ++k) {
        if (failed[k] == 0) {
            if (kept != k) {
                holds_[kept] = std::move(holds_[k]);
            }
            ++kept;
        }
    }
    const std::size_t dropped = holds_.size() - kept;
    holds_.resize(kept);
    if (dropped > 0) {
        sorted_ = false;
    }
    if (holds_.empty()) {
        handle_.reset();
        processId_ = kNoProcess;
        resolver_.Forget();
    }
    return dropped;
}

}  // namespace kova::edit
