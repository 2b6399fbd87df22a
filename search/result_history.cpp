#include "search/result_history.h"

#include <algorithm>

#include "search/number_store.h"

namespace kova::search {

namespace {

// The most of a list kept for Undo that stays in memory.
constexpr std::uint64_t kEarlierListMemory = 64 * 1024;

}  // namespace

bool ResultHistory::Empty() const {
    return current_.addresses.empty() && (!current_.numbers || current_.numbers->size() == 0) &&
           !current_.chains;
}

void ResultHistory::Take(std::vector<Address> addresses, std::optional<NumberStore> numbers,
                         bool firstPass) {
    Push({std::move(addresses), std::move(numbers), std::nullopt}, firstPass);
}

void ResultHistory::Take(ChainStore chains, bool firstPass) {
    List list;
    if (chains.size() > 0) {
        list.chains = std::move(chains);
    }
    Push(std::move(list), firstPass);
}

void ResultHistory::Push(List list, bool firstPass) {
    if (firstPass) {
        earlier_.clear();
    } else {
        // Kept for Undo only: a large list waits in its file, so memory
        // does not grow with the passes. A list that cannot move stays
        // readable where it is.
        if (current_.numbers && current_.numbers->MemoryBytes() > kEarlierListMemory) {
            current_.numbers->MoveToFile();
        }
        earlier_.push_back(std::move(current_));
    }
    current_ = std::move(list);
}

bool ResultHistory::Undo() {
    if (earlier_.empty()) {
        return false;
    }
    current_ = std::move(earlier_.back());
    earlier_.pop_back();
    return true;
}

void ResultHistory::Clear() {
    current_ = {};
    earlier_.clear();
}

void ResultHistory::KeepBelow(Address end, const StoreSettings& settings) {
    auto keep = [&](List& list) {
        std::erase_if(list.addresses, [end](Address address) { return address >= end; });
        if (!list.numbers) {
            return;
        }
        // A store the view names whole is kept as it is.
        auto below = list.numbers->Below(end, settings);
        if (!below || below->size() == 0) {
            list.numbers.reset();
        } else if (below->size() != list.numbers->size()) {
            list.numbers = std::move(below);
        }
    };
    keep(current_);
    for (List& list : earlier_) {
        keep(list);
    }
}

}  // namespace kova::search
