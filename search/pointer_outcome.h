// How the pointer scan and the rescan end: what they found, unless the
// store failed or the target went meanwhile.
#pragma once

#include <utility>

#include "search/pointer_scan.h"
#include "target/scoped_handle.h"

namespace kova::search {

// A scan ends with its target still there, or what it read tells nothing.
inline PointerScanResult Finish(target::ProcessApi& api, ProcessId targetPid,
                                const AddressSpace& space, bool storeFailed, ChainStore chains) {
    if (!target::OpenTarget(api, target::kAccessRead, targetPid, space)) {
        return {PointerScanResult::Outcome::TargetGone, std::nullopt};
    }
    if (storeFailed) {
        return {PointerScanResult::Outcome::NotEnoughSpace, std::nullopt};
    }
    return {PointerScanResult::Outcome::Done, std::move(chains)};
}

}  // namespace kova::search
