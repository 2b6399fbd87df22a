// Finds a byte pattern in a buffer that has already been read from the
// target: the matcher of Search Hex/String/Next and Range Search. Candidates
// come from two anchor bytes of the pattern compared 16, 32 or 64 positions
// at a time; each candidate is then compared in full, so the positions given
// are exactly those where every byte of the pattern matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "search/matcher.h"

namespace kova::search {

class PatternFinder {
  public:
    // The buffer passed to Find must stay readable this many bytes past its
    // end: the vector loads run over it (what they see there is ignored).
    static constexpr std::size_t kSlack = 64;
    static constexpr std::size_t npos = kNoHit;

    // How candidates are found. Best picks the widest vectors the processor
    // has (AVX-512BW, AVX2 or SSE2); the others exist so that every path can
    // be tested and measured on the machine at hand. One the processor lacks
    // falls back to the next narrower.
    enum class Method { Best, Avx2, Sse2, Portable };

    explicit PatternFinder(std::span<const std::uint8_t> pattern, Method method = Method::Best);

    // The first position in [from, end) where the whole pattern lies within
    // data, or npos. An empty pattern matches at every position, as the
    // byte comparison with a count of 0 does.
    std::size_t Find(std::span<const std::uint8_t> data, std::size_t from, std::size_t end) const;

    // As a matcher of the scans: every position is a candidate, wherever it
    // lies.
    std::size_t Find(std::span<const std::uint8_t> data, Address /*address*/, std::size_t from,
                     std::size_t end) const {
        return Find(data, from, end);
    }
    std::size_t width() const { return pattern_.size(); }

  private:
    std::vector<std::uint8_t> pattern_;
    Method method_;
    // Offsets within the pattern of the two bytes candidates are filtered by.
    std::size_t anchor1_ = 0;
    std::size_t anchor2_ = 0;
};

static_assert(Matcher<PatternFinder>);

}  // namespace kova::search
