// The calling thread's part while the workers of a scan run: it tells the
// progress one scan would have made, lowers what each worker still needs,
// and stops the workers one scan would not need.
#pragma once

#include <cstddef>
#include <span>

#include "core/address_space.h"
#include "search/progress.h"
#include "search/share_plan.h"
#include "search/share_workers.h"

namespace kova::search {

// Passes on only addresses past those passed before, so that the title
// never moves back. The start is told at once.
class AscendingProgress {
  public:
    AscendingProgress(const Progress& progress, Address start);

    void Tell(Address address);
    // Tell, as a callback for a scanner; it must not outlive this object.
    Progress AsProgress() {
        return [this](Address address) { Tell(address); };
    }

  private:
    const Progress progress_;  // a copy: callers may pass a temporary
    Address told_;
};

// Looks at the workers every few hundredths of a second and whenever one
// ends, until the shares settle, the limit is reached, or a share has to be
// scanned again (its worker is then stopped): tells the address below which
// one scan would be done, never past the chunk where the limit falls; gives
// each running worker at most what the shares before it lack; cancels the
// shares behind the limit.
void WatchShares(ShareWorkers& workers, std::span<const Share> shares, std::size_t limit,
                 AscendingProgress& progress);

}  // namespace kova::search
