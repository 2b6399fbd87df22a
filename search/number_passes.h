// The passes of Range Search Number: the first over a range, and the refine
// over the results of the pass before, each on the scan engine's workers,
// each into a new number store. Plain functions over the process-access
// interface; each opens the target for reading and closes it before it
// returns. A pass that does not end with every result it should keep gives
// no store: the caller's list stays as it was.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "core/number_expression.h"
#include "search/number_store.h"
#include "search/scan_settings.h"
#include "target/process_api.h"

namespace kova::search {

struct NumberPass {
    enum class Outcome {
        Done,
        NotOpened,       // the target did not open; nothing was read
        NotEnoughSpace,  // refused before anything was written
        WriteFailed,     // the store's disk filled up, or its file failed, midway
        TargetGone,      // the target ended while the pass ran
    };
    Outcome outcome = Outcome::NotOpened;
    // The results, when Done.
    std::optional<NumberStore> store;
};

// Every position from range.first through range.last (none when last <
// first) in the target's readable and writable memory whose value holds
// the expression; positions are every address with everyByte, else those
// that are a multiple of the type's width. "?" keeps every position with
// the memory as it is, after making sure the store's folder has room for
// it. The expression must need no earlier values.
NumberPass NumberFirstPass(target::ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                           AddressRange range, const NumberExpression& expression, bool everyByte,
                           const ScanSettings& scan, const StoreSettings& storeSettings);

// The results of previous whose value now holds the expression against the
// value each held then, with their values now; a result whose memory cannot
// be read is dropped. Reads adjacent results together and scattered ones in
// batches. The expression's format must be previous's.
NumberPass NumberRefinePass(target::ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                            const NumberStore& previous, const NumberExpression& expression,
                            const ScanSettings& scan, const StoreSettings& storeSettings);

// A refine of addresses that hold no values yet (the results of a byte
// pattern search, ascending): those whose number now holds the expression,
// which must need no earlier values.
NumberPass NumberRefineAddresses(target::ProcessApi& api, ProcessId targetPid,
                                 const AddressSpace& space, std::span<const Address> addresses,
                                 const NumberExpression& expression, const ScanSettings& scan,
                                 const StoreSettings& storeSettings);

// Every address store holds, ascending; an empty list when a read fails.
std::vector<Address> NumberResultAddresses(const NumberStore& store);

}  // namespace kova::search
