// How the hits of several shares make what one scan from the first share's
// start finds: a plain function over what each share's scan came to, asked
// while the workers run (which shares are settled, which can stop) and once
// they are done (which hits to take, which shares to scan again).
//
// One scan goes on from a share's end where the scan of the share before
// ended: a skip over unreadable memory may carry it past the next share's
// start, or past the whole share. A share whose own scan started elsewhere
// than one scan would, or failed, is scanned again from there; a match
// across a cut belongs to the share it starts in, and the limit and the
// first hit fall where one scan has them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "search/share_plan.h"

namespace kova::search {

// What the scan of one share came to, as far as it is known.
struct ShareOutcome {
    bool done = false;    // it has ended; nothing else counts before
    bool failed = false;  // it could not scan
    Address start = 0;    // where it started
    Address reach = 0;    // where it ended: the share's end or past it, else
                          // where it stopped (what follows is unscanned)
    std::size_t hits = 0;

    bool operator==(const ShareOutcome&) const = default;
};

// Where one scan stands after the shares settled so far.
struct Standing {
    enum class State {
        Complete,  // every share settled
        Limit,     // the limit was reached in the share before next
        Running,   // next is still being scanned from where one scan would
        Rescan,    // next must be scanned again from `from`
    };
    State state = State::Complete;
    // The hits one scan takes from each share, ascending: the first ones of
    // each share's own; none for a share not settled.
    std::vector<std::size_t> taken;
    std::size_t next = 0;   // the first share not settled; later ones are not needed after Limit
    Address from = 0;       // where one scan starts share next (Running, Rescan)
    std::size_t count = 0;  // the hits taken, at most the limit

    bool operator==(const Standing&) const = default;
};

// shares are consecutive; outcomes has one entry a share.
Standing Settle(std::span<const Share> shares, std::span<const ShareOutcome> outcomes,
                std::size_t limit);

}  // namespace kova::search
