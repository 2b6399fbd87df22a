// The refine of a number store's runs, one worker's: each run's memory read
// now through the process-access interface, and the results whose value
// holds a comparison against the value held kept in another store. A dense
// run is read a slice at a time, so a worker holds no more of it than a
// slice however large the run; a sparse run in one scattered read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/number_expression.h"
#include "search/number_compare.h"
#include "search/number_store.h"
#include "search/result_run.h"
#include "target/process_api.h"

namespace kova::search {

// The most bytes of a dense run's memory a refine reads at once, and the
// most of its earlier values it holds: a run as the scan's reads make it
// fits whole.
inline constexpr std::size_t kRefineSliceBytes = 256 * 1024;

class StoreRefiner {
  public:
    StoreRefiner(target::ProcessApi& api, target::HANDLE process,
                 const NumberExpression& expression);

    // Adds to out the results of previous's run index whose value now
    // holds the expression against the value each held then, with their
    // values now; a result whose memory cannot be read is dropped. False
    // when the run could not be read from previous; out tells of its own
    // writes with whole().
    bool Refine(const NumberStore& previous, std::size_t index, NumberStore& out);

  private:
    void RefineDense(const DenseRun& run, NumberStore& out);
    void RefineSparse(const SparseRun& run, NumberStore& out);

    target::ProcessApi& api_;
    const target::HANDLE process_;
    const NumberComparison comparison_;
    const std::size_t width_;
    // Kept from run to run, so a worker allocates once.
    ResultRun run_;
    DenseRun slice_;
    DenseRun next_;
    std::vector<std::uint8_t> now_;
    std::vector<std::pair<std::size_t, std::size_t>> gaps_;
    std::vector<target::ReadPiece> pieces_;
    std::vector<std::size_t> pieceOf_;
    std::vector<std::size_t> pieceAt_;
    std::vector<std::uint8_t> whole_;
};

}  // namespace kova::search
