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

std::size_t FindSse2(const std::uint8_t* data, std::size_t from, std::size_t end,
                     const Needle& needle) {
    const __m128i byte1 = _mm_set1_epi8(static_cast<char>(needle.bytes[needle.at1]));
    const __m128i byte2 = _mm_set1_epi8(static_cast<char>(needle.bytes[needle.at2]));
    const std::uint8_t* const p1 = data + needle.at1;
    const std::uint8_t* const p2 = data + needle.at2;
    for (std::size_t base = from; base < end; base += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + base));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + base));
        auto mask = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, byte1), _mm_cmpeq_epi8(b, byte2))));
        if (end - base < 16) {
            mask &= (std::uint32_t{1} << (end - base)) - 1;
        }
        if (mask != 0) {
            const std::size_t found = FirstMatch(data, base, mask, needle);
            if (found != PatternFinder::npos) {
                return found;
            }
        }
    }
    return PatternFinder::npos;
}

// The candidate mask of the 32 positions from base: bit i set when both
// anchor bytes of the pattern match for position base + i.
__attribute__((target("avx2"))) inline std::uint32_t Candidates32(const std::uint8_t* p1,
                                                                  const std::uint8_t* p2,
                                                                  std::size_t base, __m256i byte1,
                                                                  __m256i byte2) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + base));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + base));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, byte1), _mm256_cmpeq_epi8(b, byte2))));
}

// Any window, for the few positions around the aligned loop's.
__attribute__((target("avx2"))) std::size_t FindAvx2Unaligned(const std::uint8_t* data,
                                                              std::size_t from, std::size_t end,
                                                              const Needle& needle) {
    const __m256i byte1 = _mm256_set1_epi8(static_cast<char>(needle.bytes[needle.at1]));
    const __m256i byte2 = _mm256_set1_epi8(static_cast<char>(needle.bytes[needle.at2]));
    const std::uint8_t* const p1 = data + needle.at1;
    const std::uint8_t* const p2 = data + needle.at2;
    std::size_t base = from;
    // Two vectors a round: one test and branch for 64 positions.
    for (; end - base >= 64; base += 64) {
        const std::uint64_t mask =
            std::uint64_t{Candidates32(p1, p2, base, byte1, byte2)} |
            (std::uint64_t{Candidates32(p1, p2, base + 32, byte1, byte2)} << 32);
        if (mask != 0) {
            const std::size_t found = FirstMatch(data, base, mask, needle);
            if (found != PatternFinder::npos) {
                return found;
            }
        }
    }
    for (; base < end; base += 32) {
        std::uint32_t mask = Candidates32(p1, p2, base, byte1, byte2);
        if (end - base < 32) {
            mask &= (std::uint32_t{1} << (end - base)) - 1;
        }
        if (mask != 0) {
            const std::size_t found = FirstMatch(data, base, mask, needle);
            if (found != PatternFinder::npos) {
                return found;
            }
        }
    }
    return PatternFinder::npos;
}

__attribute__((target("avx2"))) std::size_t FindAvx2(const std::uint8_t* data, std::size_t from,
                                                     std::size_t end, const Needle& needle) {
    const Lines lines = AlignedLines(data, from, needle);
    if (lines.base >= end || end - lines.base < 64) {
        return FindAvx2Unaligned(data, from, end, needle);
    }
    const std::size_t head = FindAvx2Unaligned(data, from, lines.base, needle);
    if (head != PatternFinder::npos) {
        return head;
    }
    const __m256i leadByte = _mm256_set1_epi8(static_cast<char>(needle.bytes[lines.lead]));
    const __m256i trailByte =
        _mm256_set1_epi8(static_cast<char>(needle.bytes[lines.lead - lines.gap]));
    std::size_t base = lines.base;
    for (; end - base >= 64; base += 64) {
        const std::uint8_t* const line = data + base + lines.lead;
        const __m256i low = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(line)), leadByte),
            _mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line - lines.gap)), trailByte));
        const __m256i high = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(line + 32)),
                              leadByte),
            _mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + 32 - lines.gap)),
                trailByte));
        const __m256i either = _mm256_or_si256(low, high);
        if (__builtin_expect(_mm256_testz_si256(either, either), 1) != 0) {
            continue;
        }
        const std::uint64_t mask =
            std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
            (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32);
        const std::size_t found = FirstMatchOf128(data, base, mask, 0, needle);
        if (found != PatternFinder::npos) {
            return found;
        }
    }
    return FindAvx2Unaligned(data, base, end, needle);
}

// The candidate mask of the 64 positions from base.
__attribute__((target("avx512bw"))) inline std::uint64_t Candidates64(const std::uint8_t* p1,
                                                                      const std::uint8_t* p2,
                                                                      std::size_t base,
                                                                      __m512i byte1,
                                                                      __m512i byte2) {
    const __mmask64 first = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p1 + base), byte1);
    return _mm512_mask_cmpeq_epi8_mask(first, _mm512_loadu_si512(p2 + base), byte2);
}

// Any window, for the few positions around the aligned loop's.
__attribute__((target("avx512bw"))) std::size_t FindAvx512Unaligned(const std::uint8_t* data,
                                                                    std::size_t from,
                                                                    std::size_t end,
                                                                    const Needle& needle) {
    const __m512i byte1 = _mm512_set1_epi8(static_cast<char>(needle.bytes[needle.at1]));
    const __m512i byte2 = _mm512_set1_epi8(static_cast<char>(needle.bytes[needle.at2]));
    const std::uint8_t* const p1 = data + needle.at1;
    const std::uint8_t* const p2 = data + needle.at2;
    std::size_t base = from;
    // Two vectors a round: one test and branch for 128 positions.
    for (; end - base >= 128; base += 128) {
        const std::uint64_t low = Candidates64(p1, p2, base, byte1, byte2);
        const std::uint64_t high = Candidates64(p1, p2, base + 64, byte1, byte2);
        if ((low | high) == 0) {
            continue;
        }
        std::size_t found = FirstMatch(data, base, low, needle);
        if (found == PatternFinder::npos) {
            found = FirstMatch(data, base + 64, high, needle);
        }
        if (found != PatternFinder::npos) {
            return found;
        }
    }
    for (; base < end; base += 64) {
        std::uint64_t mask = Candidates64(p1, p2, base, byte1, byte2);
        if (end - base < 64) {
            mask &= (std::uint64_t{1} << (end - base)) - 1;
        }
        const std::size_t found = FirstMatch(data, base, mask, needle);
        if (found != PatternFinder::npos) {
            return found;
        }
    }
    return PatternFinder::npos;
}

// 64 positions from the line at line: both anchors match.
__attribute__((target("avx512bw"))) inline __mmask64 LineCandidates(const std::uint8_t* line,
                                                                    std::size_t gap,
                                                                    __m512i leadByte,
                                                                    __m512i trailByte) {
    const __mmask64 lead = _mm512_cmpeq_epi8_mask(_mm512_load_si512(line), leadByte);
    return _mm512_mask_cmpeq_epi8_mask(lead, _mm512_loadu_si512(line - gap), trailByte);
}

__attribute__((target("avx512bw"))) std::size_t FindAvx512(const std::uint8_t* data,
                                                           std::size_t from, std::size_t end,
                                                           const Needle& needle) {
    const Lines lines = AlignedLines(data, from, needle);
    if (lines.base >= end || end - lines.base < 128) {
        return FindAvx512Unaligned(data, from, end, needle);
    }
    const std::size_t head = FindAvx512Unaligned(data, from, lines.base, needle);
    if (head != PatternFinder::npos) {
        return head;
    }
    const __m512i leadByte = _mm512_set1_epi8(static_cast<char>(needle.bytes[lines.lead]));
    const __m512i trailByte =
        _mm512_set1_epi8(static_cast<char>(needle.bytes[lines.lead - lines.gap]));
    std::size_t base = lines.base;
    // Two lines a round: one test and branch for 128 positions.
    for (; end - base >= 128; base += 128) {
        const std::uint8_t* const line = data + base + lines.lead;
        const __mmask64 low = LineCandidates(line, lines.gap, leadByte, trailByte);
        const __mmask64 high = LineCandidates(line + 64, lines.gap, leadByte, trailByte);
        if (__builtin_expect(_kortestz_mask64_u8(low, high), 1) != 0) {
            continue;
        }
        const std::size_t found =
            FirstMatchOf128(data, base, _cvtmask64_u64(low), _cvtmask64_u64(high), needle);
        if (found != PatternFinder::npos) {
            return found;
        }
    }
    return FindAvx512Unaligned(data, base, end, needle);
}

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
    const FindFn avx2OrLess = cpu.avx2 ? FindAvx2 : FindSse2;
    switch (method) {
        case PatternFinder::Method::Best:
            return cpu.avx512bw ? FindAvx512 : avx2OrLess;
        case PatternFinder::Method::Avx2:
            return avx2OrLess;
        case PatternFinder::Method::Sse2:
            return FindSse2;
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
