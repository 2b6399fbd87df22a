// The result list of the range searches and the lists before it, back to
// the last first pass, for Undo: each list is the addresses a byte-pattern
// pass kept, the numbers of a number pass, or the chains of a pointer scan.
// A first pass starts a new history; a refine keeps the list it narrowed.
#pragma once

#include <optional>
#include <vector>

#include "core/address_space.h"
#include "search/number_store.h"
#include "search/pointer_scan.h"

namespace kova::search {

class ResultHistory {
  public:
    // The addresses listed, when a byte-pattern pass made the list.
    const std::vector<Address>& Addresses() const { return current_.addresses; }
    // The numbers listed, when a number pass made the list; null otherwise.
    const NumberStore* Numbers() const { return current_.numbers ? &*current_.numbers : nullptr; }
    // The chains listed, when a pointer scan or rescan made the list; null
    // otherwise.
    const ChainStore* Chains() const { return current_.chains ? &*current_.chains : nullptr; }
    // Nothing listed: the next pass is a first pass.
    bool Empty() const;
    bool CanUndo() const { return !earlier_.empty(); }

    // The list a pass left becomes the one listed; a first pass's has
    // nothing before it, a refine's the list it narrowed, which waits in
    // its file when it is large.
    void Take(std::vector<Address> addresses, std::optional<NumberStore> numbers, bool firstPass);
    // The same for chains; a store that holds none lists nothing.
    void Take(ChainStore chains, bool firstPass);
    // Goes back to the list before; false when there is none.
    bool Undo();
    // Nothing listed and nothing to go back to.
    void Clear();
    // The list stays and nothing is before it.
    void ForgetEarlier() { earlier_.clear(); }

    // Drops from every list what lies at or past end, as a switch to a view
    // that ends there does. A store that cannot be rewritten is dropped.
    // Chains stay as they are: they name their places by module and
    // pointer, which each view resolves for itself.
    void KeepBelow(Address end, const StoreSettings& settings);

  private:
    struct List {
        std::vector<Address> addresses;
        std::optional<NumberStore> numbers;
        std::optional<ChainStore> chains;
    };
    void Push(List list, bool firstPass);
    List current_;
    std::vector<List> earlier_;
};

}  // namespace kova::search
