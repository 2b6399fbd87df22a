/*
 * Counts a run's results and tells whether its fields fit together. Both work by form: a sparse
 * run goes by its lists, a dense one by its positions, stride and bitmap.
 */
#include "search/result_run.h"

#include <algorithm>
#include <limits>

namespace kova::search {

std::uint64_t ResultRun::Count() const {
    if (form == Form::Sparse) {
        return addresses.size();
    }
    if (kept.empty()) {
        return positions;
    }
    std::uint64_t count = 0;
    const std::size_t words = std::min(kept.size(), BitmapWords(positions));
    for (std::size_t word = 0; word < words; ++word) {
        std::uint64_t bits = kept[word];
        const std::uint64_t first = std::uint64_t{word} * 64;
        // Masks the last word when it is only partly used: with 70 positions, word 1 starts at 64,
        // so 6 bits are kept and stray bits above them are not counted.
        if (positions - first < 64) {
            bits &= (std::uint64_t{1} << (positions - first)) - 1;
        }
        count += static_cast<std::uint64_t>(std::popcount(bits));
    }
    return count;
}

bool IsWellFormed(const ResultRun& run, std::size_t width) {
    constexpr Address kLast = std::numeric_limits<Address>::max();
    if (run.form == ResultRun::Form::Sparse) {
        if (run.values.size() != run.addresses.size() * width) {
            return false;
        }
        for (std::size_t i = 0; i < run.addresses.size(); ++i) {
            // Equal addresses fail too, so no result appears twice. The bound is moved to the
            // right-hand side so that it cannot wrap: for width 4 the last address allowed is
            // 0xFFFFFFFFFFFFFFFC.
            if ((i > 0 && run.addresses[i] <= run.addresses[i - 1]) ||
                run.addresses[i] > kLast - (width - 1)) {
                return false;
            }
        }
        return true;
    }
    if (run.positions == 0) {
        return true;  // holds nothing, whatever else it carries
    }
    // Neither factor reaches 2^32, so the product does not overflow.
    const std::uint64_t size = std::uint64_t{run.positions - 1} * run.stride + width;
    return run.stride > 0 && run.bytes.size() == size && run.base <= kLast - (size - 1) &&
           (run.kept.empty() || run.kept.size() == BitmapWords(run.positions));
}

}  // namespace kova::search
