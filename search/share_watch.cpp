#include "search/share_watch.h"

#include <chrono>

#include "search/share_merge.h"

namespace kova::search {

namespace {

// How often the waiting thread looks at the workers, for the title.
constexpr auto kProgressInterval = std::chrono::milliseconds(20);

}  // namespace

AscendingProgress::AscendingProgress(const Progress& progress, Address start)
    : progress_(progress), told_(start) {
    if (progress_) {
        progress_(start);
    }
}

void AscendingProgress::Tell(Address address) {
    if (progress_ && address > told_) {
        told_ = address;
        progress_(address);
    }
}

void WatchShares(ShareWorkers& workers, std::span<const Share> shares, std::size_t limit,
                 AscendingProgress& progress) {
    for (;;) {
        workers.WaitForAnEnd(kProgressInterval);
        const Standing standing = Settle(shares, workers.Outcomes(), limit);
        switch (standing.state) {
            case Standing::State::Complete:
                return;
            case Standing::State::Limit:
                for (std::size_t k = standing.next; k < shares.size(); ++k) {
                    workers[k].Cancel();
                }
                return;
            case Standing::State::Rescan:
                // Its worker's hits will not be taken.
                workers[standing.next].Cancel();
                return;
            case Standing::State::Running:
                break;
        }
        const std::size_t lacking = limit - standing.count;
        for (std::size_t k = standing.next; k < shares.size(); ++k) {
            workers[k].Want(lacking);
        }
        // The first share not settled is scanned from where one scan would
        // start it. While it holds fewer hits than are lacking, the last
        // one taken lies past the position read before the count.
        ShareWorkers::Control& current = workers[standing.next];
        const Address position = current.position();
        if (current.hits() < lacking) {
            progress.Tell(position);
        }
    }
}

}  // namespace kova::search
