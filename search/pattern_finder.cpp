#include "search/pattern_finder.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KOVA_X86_SIMD 1
#endif

namespace kova::search {

namespace {

struct Needle {
    const std::uint8_t* bytes;
    std::size_t length;
    std::size_t at1;
    std::size_t at2;
};

// Every position below end has length bytes of data behind it.
using FindFn = std::size_t (*)(const std::uint8_t* data, std::size_t from, std::size_t end,
                               const Needle& needle);

// How often a byte turns up in process memory, roughly: zero fill, all-ones
// fill, small integers and ASCII text dominate. Lower is rarer.
int Commonness(std::uint8_t byte) {
    if (byte == 0x00) {
        return 6;
    }
    if (byte == 0xFF) {
        return 5;
    }
    if (byte < 0x10 || byte == 0x20 || byte == 0x80 || byte == 0xCC) {
        return 4;
    }
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
        return 3;
    }
    if (byte < 0x80) {
        return 2;
    }
    return 1;
}

bool Matches(const std::uint8_t* at, const Needle& needle) {
    return std::memcmp(at, needle.bytes, needle.length) == 0;
}

// Walks the set bits of a candidate mask, lowest first.
template <typename Mask>
std::size_t FirstMatch(const std::uint8_t* data, std::size_t base, Mask mask,
                       const Needle& needle) {
    while (mask != 0) {
        const auto bit = static_cast<std::size_t>(__builtin_ctzll(mask));
        if (Matches(data + base + bit, needle)) {
            return base + bit;
        }
        mask &= mask - 1;
    }
    return PatternFinder::npos;
}

std::size_t FindPortable(const std::uint8_t* data, std::size_t from, std::size_t end,
                         const Needle& needle) {
    const std::uint8_t first = needle.bytes[needle.at1];
    std::size_t position = from;
    while (position < end) {
        const void* hit = std::memchr(data + position + needle.at1, first, end - position);
        if (hit == nullptr) {
            return PatternFinder::npos;
        }
        position =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) - needle.at1;
        if (Matches(data + position, needle)) {
            return position;
        }
        ++position;
    }
    return PatternFinder::npos;
}

#ifdef KOVA_X86_SIMD

// The first match among the candidates of the 128 positions from base, low
// for the first 64 and high for the rest. Out of line: the loops that call
// it keep their pointers and vectors in registers across the rare call.
__attribute__((noinline)) std::size_t FirstMatchOf128(const std::uint8_t* data, std::size_t base,
                                                      std::uint64_t low, std::uint64_t high,
                                                      const Needle& needle) {
    const std::size_t found = FirstMatch(data, base, low, needle);
    return found != PatternFinder::npos ? found : FirstMatch(data, base + 64, high, needle);
}

// The fast loops compare the later anchor on whole cache lines and the
// earlier one by an unaligned load that falls on lines just loaded: an
// unaligned load that has to fetch its lines from the second-level cache
// costs more than twice an aligned one, and a scan buffer lives there.
struct Lines {
    std::size_t lead;  // the anchor further into the pattern
    std::size_t gap;   // how far the other one lies before it
    std::size_t base;  // the first position whose lead byte starts a line
};

Lines AlignedLines(const std::uint8_t* data, std::size_t from, const Needle& needle) {
    const std::size_t lead = std::max(needle.at1, needle.at2);
    const std::size_t gap = lead - std::min(needle.at1, needle.at2);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(data + from + lead) % 64;
    return {lead, gap, from + (misalignment == 0 ? 0 : 64 - misalignment)};
}

}  // namespace

// The same loops for each width of vectors. Each set's vector type and
// loops are compiled for that set alone: the functions defined between a
// push and its pop may use its instructions.
#define KOVA_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define KOVA_TARGET_PUSH(isa) \
    KOVA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KOVA_TARGET_POP() KOVA_PRAGMA(clang attribute pop)
#else
#define KOVA_TARGET_PUSH(isa) KOVA_PRAGMA(GCC push_options) KOVA_PRAGMA(GCC target(isa))
#define KOVA_TARGET_POP() KOVA_PRAGMA(GCC pop_options)
#endif

namespace sse2 {
namespace {

// Four vectors a line; SSE2 is there on every x86-64 processor.
struct V {
    static constexpr std::size_t kWidth = 16;
    static constexpr std::size_t kRound = 64;
    using Byte = __m128i;
    struct Round {
        __m128i a, b, c, d;
    };

    static Byte Splat(std::uint8_t byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
    template <bool kAligned>
    static __m128i Both(const std::uint8_t* lead, std::size_t gap, Byte leadByte, Byte trailByte) {
        const auto* at = reinterpret_cast<const __m128i*>(lead);
        const __m128i leads = kAligned ? _mm_load_si128(at) : _mm_loadu_si128(at);
        const __m128i trails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lead - gap));
        return _mm_and_si128(_mm_cmpeq_epi8(leads, leadByte), _mm_cmpeq_epi8(trails, trailByte));
    }
    template <bool kAligned>
    static Round Candidates(const std::uint8_t* lead, std::size_t gap, Byte leadByte,
                            Byte trailByte) {
        return {Both<kAligned>(lead, gap, leadByte, trailByte),
                Both<kAligned>(lead + 16, gap, leadByte, trailByte),
                Both<kAligned>(lead + 32, gap, leadByte, trailByte),
                Both<kAligned>(lead + 48, gap, leadByte, trailByte)};
    }
    static bool None(const Round& round) {
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(round.a, round.b),
                                              _mm_or_si128(round.c, round.d))) == 0;
    }
    static std::uint64_t Mask(__m128i both) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(both));
    }
    static std::uint64_t Low(const Round& round) {
        return Mask(round.a) | Mask(round.b) << 16 | Mask(round.c) << 32 | Mask(round.d) << 48;
    }
    static std::uint64_t High(const Round&) { return 0; }
    static std::uint64_t Vector(const std::uint8_t* lead, std::size_t gap, Byte leadByte,
                                Byte trailByte) {
        return Mask(Both<false>(lead, gap, leadByte, trailByte));
    }
};

#include "search/pattern_finder_loops.inc"

std::size_t Find(const std::uint8_t* data, std::size_t from, std::size_t end,
                 const Needle& needle) {
    return FindOnLines<V>(data, from, end, needle);
}

}  // namespace
}  // namespace sse2

KOVA_TARGET_PUSH("avx2")
namespace avx2 {
namespace {

// Two vectors a line, tested together before their masks are taken.
struct V {
    static constexpr std::size_t kWidth = 32;
    static constexpr std::size_t kRound = 64;
    using Byte = __m256i;
    struct Round {
        __m256i low, high;
    };

    static Byte Splat(std::uint8_t byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
    template <bool kAligned>
    static __m256i Both(const std::uint8_t* lead, std::size_t gap, Byte leadByte, Byte trailByte) {
        const auto* at = reinterpret_cast<const __m256i*>(lead);
        const __m256i leads = kAligned ? _mm256_load_si256(at) : _mm256_loadu_si256(at);
        const __m256i trails = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lead - gap));
        return _mm256_and_si256(_mm256_cmpeq_epi8(leads, leadByte),
                                _mm256_cmpeq_epi8(trails, trailByte));
    }
    template <bool kAligned>
    static Round Candidates(const std::uint8_t* lead, std::size_t gap, Byte leadByte,
                            Byte trailByte) {
        return {Both<kAligned>(lead, gap, leadByte, trailByte),
                Both<kAligned>(lead + 32, gap, leadByte, trailByte)};
    }
    static bool None(const Round& round) {
        const __m256i either = _mm256_or_si256(round.low, round.high);
        return _mm256_testz_si256(either, either) != 0;
    }
    static std::uint64_t Mask(__m256i both) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(both));
    }
    static std::uint64_t Low(const Round& round) {
        return Mask(round.low) | Mask(round.high) << 32;
    }
    static std::uint64_t High(const Round&) { return 0; }
    static std::uint64_t Vector(const std::uint8_t* lead, std::size_t gap, Byte leadByte,
                                Byte trailByte) {
        return Mask(Both<false>(lead, gap, leadByte, trailByte));
    }
};

#include "search/pattern_finder_loops.inc"

std::size_t Find(const std::uint8_t* data, std::size_t from, std::size_t end,
                 const Needle& needle) {
    return FindOnLines<V>(data, from, end, needle);
}

}  // namespace
}  // namespace avx2
KOVA_TARGET_POP()

KOVA_TARGET_PUSH("avx512bw")
namespace avx512 {
namespace {

// One vector a line, two lines a round: one test and branch for 128
// positions, on mask registers.
struct V {
    static constexpr std::size_t kWidth = 64;
    static constexpr std::size_t kRound = 128;
    using Byte = __m512i;
    struct Round {
        __mmask64 low, high;
    };

    static Byte Splat(std::uint8_t byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }
    template <bool kAligned>
    static __mmask64 Both(const std::uint8_t* lead, std::size_t gap, Byte leadByte,
                          Byte trailByte) {
        const __m512i leads = kAligned ? _mm512_load_si512(lead) : _mm512_loadu_si512(lead);
        const __mmask64 leading = _mm512_cmpeq_epi8_mask(leads, leadByte);
        return _mm512_mask_cmpeq_epi8_mask(leading, _mm512_loadu_si512(lead - gap), trailByte);
    }
    template <bool kAligned>
    static Round Candidates(const std::uint8_t* lead, std::size_t gap, Byte leadByte,
                            Byte trailByte) {
        return {Both<kAligned>(lead, gap, leadByte, trailByte),
                Both<kAligned>(lead + 64, gap, leadByte, trailByte)};
    }
    static bool None(const Round& round) { return _kortestz_mask64_u8(round.low, round.high) != 0; }
    static std::uint64_t Low(const Round& round) { return _cvtmask64_u64(round.low); }
    static std::uint64_t High(const Round& round) { return _cvtmask64_u64(round.high); }
    static std::uint64_t Vector(const std::uint8_t* lead, std::size_t gap, Byte leadByte,
                                Byte trailByte) {
        return _cvtmask64_u64(Both<false>(lead, gap, leadByte, trailByte));
    }
};

#include "search/pattern_finder_loops.inc"

std::size_t Find(const std::uint8_t* data, std::size_t from, std::size_t end,
                 const Needle& needle) {
    return FindOnLines<V>(data, from, end, needle);
}

}  // namespace
}  // namespace avx512
KOVA_TARGET_POP()

namespace {

#endif

FindFn Resolve(PatternFinder::Method method) {
#ifdef KOVA_X86_SIMD
    static const struct {
        bool avx2;
        bool avx512bw;
    } cpu = [] {
        __builtin_cpu_init();
        return decltype(cpu){__builtin_cpu_supports("avx2") != 0,
                             __builtin_cpu_supports("avx512bw") != 0};
    }();
    const FindFn avx2OrLess = cpu.avx2 ? avx2::Find : sse2::Find;
    switch (method) {
        case PatternFinder::Method::Best:
            return cpu.avx512bw ? avx512::Find : avx2OrLess;
        case PatternFinder::Method::Avx2:
            return avx2OrLess;
        case PatternFinder::Method::Sse2:
            return sse2::Find;
        case PatternFinder::Method::Portable:
            return FindPortable;
    }
#else
    (void)method;
#endif
    return FindPortable;
}

}  // namespace

PatternFinder::PatternFinder(std::span<const std::uint8_t> pattern, Method method)
    : pattern_(pattern.begin(), pattern.end()), method_(method) {
    if (pattern_.size() < 2) {
        return;
    }
    // The rarest byte first, then the rarest one that differs from it, as far
    // from it as possible: neighbouring bytes of memory tend to go together.
    const auto rarer = [&](std::size_t a, std::size_t b) {
        return Commonness(pattern_[a]) < Commonness(pattern_[b]);
    };
    for (std::size_t i = 1; i < pattern_.size(); ++i) {
        if (rarer(i, anchor1_)) {
            anchor1_ = i;
        }
    }
    const auto distance = [&](std::size_t i) { return i > anchor1_ ? i - anchor1_ : anchor1_ - i; };
    anchor2_ = anchor1_ == 0 ? pattern_.size() - 1 : 0;
    bool differs = pattern_[anchor2_] != pattern_[anchor1_];
    for (std::size_t i = 0; i < pattern_.size(); ++i) {
        if (i == anchor1_ || pattern_[i] == pattern_[anchor1_]) {
            continue;
        }
        const bool better = !differs || rarer(i, anchor2_) ||
                            (!rarer(anchor2_, i) && distance(i) > distance(anchor2_));
        if (better) {
            anchor2_ = i;
            differs = true;
        }
    }
}

std::size_t PatternFinder::Find(std::span<const std::uint8_t> data, std::size_t from,
                                std::size_t end) const {
    const std::size_t length = pattern_.size();
    if (data.size() < length) {
        return npos;
    }
    end = std::min(end, data.size() - length + 1);
    if (from >= end) {
        return npos;
    }
    if (length == 0) {
        return from;
    }
    if (length == 1) {
        const void* hit = std::memchr(data.data() + from, pattern_[0], end - from);
        return hit == nullptr
                   ? npos
                   : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
    }
    const Needle needle{pattern_.data(), length, anchor1_, anchor2_};
    return Resolve(method_)(data.data(), from, end, needle);
}

}  // namespace kova::search
