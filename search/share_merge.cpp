/*
 * Walks the shares in order, carrying along the address where a single scan would continue, and
 * stops at the first share whose outcome cannot be used yet or at all. It keeps no state between
 * calls, so each call settles everything anew from the outcomes given.
 */
#include "search/share_merge.h"

#include <algorithm>

namespace kova::search {

Standing Settle(std::span<const Share> shares, std::span<const ShareOutcome> outcomes,
                std::size_t limit) {
    Standing standing;
    standing.taken.assign(shares.size(), 0);
    Address goesOn = shares.empty() ? 0 : shares.front().start;  // where one scan goes on
    for (; standing.next < shares.size(); ++standing.next) {
        const Share& share = shares[standing.next];
        const ShareOutcome& outcome = outcomes[standing.next];
        standing.from = std::max(share.start, goesOn);
        if (standing.from >= share.end) {
            // Skipped over whole: nothing of its own scan counts.
            goesOn = standing.from;
            continue;
        }
        // Tested before done, so a share scanning from the wrong start is reported without waiting
        // for it to end.
        if (outcome.start != standing.from) {
            standing.state = Standing::State::Rescan;
            return standing;
        }
        if (!outcome.done) {
            standing.state = Standing::State::Running;
            return standing;
        }
        // With limit 10 and shares holding 6 and 7 hits, the first gives 6 and the second the 4
        // still wanted.
        const std::size_t wanted = limit - standing.count;
        if (outcome.failed || (outcome.hits < wanted && outcome.reach < share.end)) {
            // It did not scan, or stopped before it held what one scan takes.
            standing.state = Standing::State::Rescan;
            return standing;
        }
        standing.taken[standing.next] = std::min(outcome.hits, wanted);
        standing.count += standing.taken[standing.next];
        if (standing.count == limit) {
            // Moves past the share that filled the limit, so that next names the first one not
            // needed.
            ++standing.next;
            standing.state = Standing::State::Limit;
            return standing;
        }
        goesOn = outcome.reach;
    }
    standing.state = Standing::State::Complete;
    return standing;
}

}  // namespace kova::search
