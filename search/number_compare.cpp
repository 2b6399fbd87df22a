/*
 * Builds the test of a number expression as plain loops, so a pass over millions of positions
 * settles type, signedness, byte order and operator once instead of at each value. The constructor
 * walks a chain of LoopsFor functions from the format and operator to a matching pair of MarkLoop
 * and FindLoop, and keeps their addresses with the operands. Both loops load a value's bits with
 * LoadBits and put them to Test; where values lie side by side they go through MarkPacked, 64 at a
 * time. Nothing changes after construction, so one comparison can serve several threads.
 */
#include "search/number_compare.h"

#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kova::search {

namespace {

using Operands = NumberComparison::Operands;

// The unsigned integer as wide as a value, in which its bits are loaded, swapped and compared
// before they are taken as a signed number or a float.
template <std::size_t Size>
struct BitsOf;
template <>
struct BitsOf<1> {
    using Type = std::uint8_t;
    static Type Swap(Type bits) { return bits; }
};
template <>
struct BitsOf<2> {
    using Type = std::uint16_t;
    static Type Swap(Type bits) { return __builtin_bswap16(bits); }
};
template <>
struct BitsOf<4> {
    using Type = std::uint32_t;
    static Type Swap(Type bits) { return __builtin_bswap32(bits); }
};
template <>
struct BitsOf<8> {
    using Type = std::uint64_t;
    static Type Swap(Type bits) { return __builtin_bswap64(bits); }
};

// A value's bits as the machine holds them, from memory in the given order.
template <class T, bool Swapped>
typename BitsOf<sizeof(T)>::Type LoadBits(const std::uint8_t* at) {
    // Copied rather than read through a cast pointer: a scan at every address meets values that
    // aren't aligned to their size.
    typename BitsOf<sizeof(T)>::Type bits;
    std::memcpy(&bits, at, sizeof bits);
    // Swapped while still an integer: a float with its bytes in the wrong order is another number,
    // perhaps a NaN, and may not keep its bits when moved about as a float.
    if constexpr (Swapped) {
        bits = BitsOf<sizeof(T)>::Swap(bits);
    }
    return bits;
}

// One test, T being the value's type as the program keeps it (a signed or
// unsigned integer, float or double). The same cases as Holds.
template <class T, NumberOp Op>
struct Test {
    using Bits = typename BitsOf<sizeof(T)>::Type;
    static constexpr bool kFloat = std::is_floating_point_v<T>;

    // Both integer operands are cut to the value's width, so they compare with loaded bits
    // directly: -1 becomes 0xFF for one byte. Low and high stay doubles for float as well, so the
    // bounds of a range aren't rounded to float.
    explicit Test(const Operands& operands)
        : first(static_cast<Bits>(operands.first)),
          last(static_cast<Bits>(operands.last)),
          low(operands.low),
          high(operands.high) {}

    bool operator()(Bits now, Bits before) const {
        if constexpr (Op == NumberOp::Any) {
            return true;
        } else if constexpr (Op == NumberOp::Unchanged) {
            // Bits are compared, for floats too: a NaN that kept its bits is unchanged, though it
            // equals nothing as a number, and 0.0 turned into -0.0 has changed.
            return now == before;
        } else if constexpr (Op == NumberOp::Changed) {
            return now != before;
        } else if constexpr (kFloat) {
            // A float widens to double without loss, so one set of double bounds serves both
            // types.
            const double v = std::bit_cast<T>(now);
            const double b = std::bit_cast<T>(before);
            // Both sides of a range are tested, without a branch between
            // them that random memory would mispredict.
            if constexpr (Op == NumberOp::Equal || Op == NumberOp::Between) {
                return (low <= v) & (v <= high);
            } else if constexpr (Op == NumberOp::NotEqual) {
                // The negation of the whole range test, so a NaN, which fails both sides, counts
                // as not equal. Written as v < low or v > high, it would drop NaNs.
                return !((low <= v) & (v <= high));
            } else if constexpr (Op == NumberOp::Less) {
                return v < low;
            } else if constexpr (Op == NumberOp::LessEqual) {
                return v <= low;
            } else if constexpr (Op == NumberOp::Greater) {
                return v > low;
            } else if constexpr (Op == NumberOp::GreaterEqual) {
                return v >= low;
            } else if constexpr (Op == NumberOp::Increased) {
                return v > b;
            } else if constexpr (Op == NumberOp::Decreased) {
                return v < b;
            } else if constexpr (Op == NumberOp::IncreasedBy) {
                // The difference is taken in double and tested against a range, since float steps
                // are seldom exact. A NaN on either side fails both halves.
                return (low <= v - b) & (v - b <= high);
            } else {
                static_assert(Op == NumberOp::DecreasedBy);
                return (low <= b - v) & (b - v <= high);
            }
        } else {
            // Integers compare in their own type, so signedness is T's.
            const T v = static_cast<T>(now);
            const T b = static_cast<T>(before);
            // The byte 0xFF is -1 as std::int8_t and 255 as std::uint8_t, so "less than 1" holds
            // for the first and not for the second.
            const T f = static_cast<T>(first);
            if constexpr (Op == NumberOp::Equal) {
                return now == first;
            } else if constexpr (Op == NumberOp::NotEqual) {
                return now != first;
            } else if constexpr (Op == NumberOp::Less) {
                return v < f;
            } else if constexpr (Op == NumberOp::LessEqual) {
                return v <= f;
            } else if constexpr (Op == NumberOp::Greater) {
                return v > f;
            } else if constexpr (Op == NumberOp::GreaterEqual) {
                return v >= f;
            } else if constexpr (Op == NumberOp::Between) {
                return (f <= v) & (v <= static_cast<T>(last));
            } else if constexpr (Op == NumberOp::Increased) {
                return v > b;
            } else if constexpr (Op == NumberOp::Decreased) {
                return v < b;
            } else if constexpr (Op == NumberOp::IncreasedBy) {
                // The difference wraps at the value's width: a byte that went from 250 to 4 has
                // increased by 10, as 4 - 250 = -246 is 10 modulo 256. The cast back to Bits is
                // needed because one- and two-byte values are subtracted as int, where -246 would
                // not equal 10.
                return static_cast<Bits>(now - before) == first;
            } else {
                static_assert(Op == NumberOp::DecreasedBy);
                return static_cast<Bits>(before - now) == first;
            }
        }
    }

    // Integer tests use first and last, float tests low and high, where even Equal is a range.
    const Bits first;
    const Bits last;
    const double low;
    const double high;
};

// NeedsEarlier, known to the compiler.
constexpr bool Earlier(NumberOp op) {
    // An operator that looks at the earlier value has to be listed here, or the loops hand its
    // test a zero in place of that value.
    return op == NumberOp::Unchanged || op == NumberOp::Changed || op == NumberOp::Increased ||
           op == NumberOp::Decreased || op == NumberOp::IncreasedBy || op == NumberOp::DecreasedBy;
}

// The bits of 64 values side by side, their tests first, each to a byte,
// in a loop the compiler can run on vectors, then the bytes packed.
template <class T, bool Swapped, NumberOp Op>
std::uint64_t MarkPacked(const Test<T, Op>& test, const std::uint8_t* now,
                         const std::uint8_t* before) {
    // Aligned because _mm_load_si128 faults on an address that isn't a multiple of 16.
    alignas(16) std::uint8_t holds[64];
    for (std::size_t k = 0; k < 64; ++k) {
        // The memory at before is left unread for an operator that needs no earlier value, so the
        // caller may pass any readable pointer there, now included.
        const auto earlier = Earlier(Op) ? LoadBits<T, Swapped>(before + k * sizeof(T))
                                         : typename BitsOf<sizeof(T)>::Type{0};
        // 0xFF rather than 1, because _mm_movemask_epi8 takes the top bit of each byte.
        holds[k] = test(LoadBits<T, Swapped>(now + k * sizeof(T)), earlier) ? 0xFF : 0;
    }
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    // Each 16 bytes give 16 bits, the first byte the lowest. The part is widened to 64 bits before
    // the shift, as the last one moves up by 48, more than an int has.
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(holds + 16 * part));
        bits |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(bytes)))
                << (16 * part);
    }
#else
    for (std::size_t k = 0; k < 64; ++k) {
        bits |= std::uint64_t{holds[k] != 0} << k;
    }
#endif
    return bits;
}

// Fills the marks a word at a time: whole words through MarkPacked where values touch, the rest
// one by one. With 130 positions, words 0 and 1 are packed and word 2 gets two tests, its other 62
// bits staying clear. A stride that differs from the width, such as every address or the 0 that
// NumberComparison::Test passes, takes the second loop throughout. No positions means no word
// written and a count of 0.
template <class T, bool Swapped, NumberOp Op>
std::size_t MarkLoop(const Operands& operands, const std::uint8_t* now, const std::uint8_t* before,
                     std::size_t stride, std::size_t positions, std::uint64_t* marks) {
    const Test<T, Op> test(operands);
    std::size_t count = 0;
    std::size_t word = 0;
    if (stride == sizeof(T)) {
        for (; (word + 1) * 64 <= positions; ++word) {
            const std::size_t offset = word * 64 * sizeof(T);
            marks[word] = MarkPacked<T, Swapped, Op>(test, now + offset, before + offset);
            count += static_cast<std::size_t>(__builtin_popcountll(marks[word]));
        }
    }
    // Goes on at the word where the packed loop stopped, or at 0 if that loop didn't run.
    for (; word * 64 < positions; ++word) {
        const std::size_t n = std::min<std::size_t>(64, positions - word * 64);
        const std::size_t offset = word * 64 * stride;
        const std::uint8_t* v = now + offset;
        const std::uint8_t* b = before + offset;
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < n; ++k, v += stride, b += stride) {
            const auto earlier =
                Earlier(Op) ? LoadBits<T, Swapped>(b) : typename BitsOf<sizeof(T)>::Type{0};
            const bool holds = test(LoadBits<T, Swapped>(v), earlier);
            bits |= std::uint64_t{holds} << k;
            // Counted here: a portable build's popcount is a library call.
            count += holds ? 1 : 0;
        }
        marks[word] = bits;
    }
    return count;
}

// Stops at the first position that holds, and gives end when none does. Positions are offsets from
// data, and from has to be a candidate already, since the loop just adds stride to it.
template <class T, bool Swapped, NumberOp Op>
std::size_t FindLoop(const Operands& operands, const std::uint8_t* data, std::size_t from,
                     std::size_t end, std::size_t stride) {
    const Test<T, Op> test(operands);
    std::size_t at = from;
    if (stride == sizeof(T)) {
        // 64 values a step while a whole step's positions lie below end.
        for (; at + 63 * sizeof(T) < end; at += 64 * sizeof(T)) {
            // The lowest set bit is the earliest position: with four-byte values and bit 5 set
            // first, the hit lies at + 20. There is no earlier value in a find, so data stands in
            // for both pointers.
            const std::uint64_t bits = MarkPacked<T, Swapped, Op>(test, data + at, data + at);
            if (bits != 0) {
                return at + static_cast<std::size_t>(__builtin_ctzll(bits)) * sizeof(T);
            }
        }
    }
    // Takes what is left, fewer than 64 values, or the whole window when the stride isn't the
    // width.
    for (; at < end; at += stride) {
        if (test(LoadBits<T, Swapped>(data + at), 0)) {
            return at;
        }
    }
    return end;
}

// The two loops of one combination, chosen together so that Mark and Find can't differ in type,
// order or operator.
struct Loops {
    NumberComparison::MarkLoop mark;
    NumberComparison::FindLoop find;
};

template <class T, bool Swapped, NumberOp Op>
constexpr Loops LoopsOf() {
    return {&MarkLoop<T, Swapped, Op>, &FindLoop<T, Swapped, Op>};
}

// Turns the operator from a run-time value into a template argument; from here on no loop has to
// branch on it.
template <class T, bool Swapped>
Loops LoopsFor(NumberOp op) {
    switch (op) {
        case NumberOp::Any:
            return LoopsOf<T, Swapped, NumberOp::Any>();
        case NumberOp::Equal:
            return LoopsOf<T, Swapped, NumberOp::Equal>();
        case NumberOp::NotEqual:
            return LoopsOf<T, Swapped, NumberOp::NotEqual>();
        case NumberOp::Less:
            return LoopsOf<T, Swapped, NumberOp::Less>();
        case NumberOp::LessEqual:
            return LoopsOf<T, Swapped, NumberOp::LessEqual>();
        case NumberOp::Greater:
            return LoopsOf<T, Swapped, NumberOp::Greater>();
        case NumberOp::GreaterEqual:
            return LoopsOf<T, Swapped, NumberOp::GreaterEqual>();
        case NumberOp::Between:
            return LoopsOf<T, Swapped, NumberOp::Between>();
        case NumberOp::Unchanged:
            return LoopsOf<T, Swapped, NumberOp::Unchanged>();
        case NumberOp::Changed:
            return LoopsOf<T, Swapped, NumberOp::Changed>();
        case NumberOp::Increased:
            return LoopsOf<T, Swapped, NumberOp::Increased>();
        case NumberOp::Decreased:
            return LoopsOf<T, Swapped, NumberOp::Decreased>();
        case NumberOp::IncreasedBy:
            return LoopsOf<T, Swapped, NumberOp::IncreasedBy>();
        case NumberOp::DecreasedBy:
            return LoopsOf<T, Swapped, NumberOp::DecreasedBy>();
    }
    // For a value of op that none of the cases names: the test that lets everything through.
    return LoopsOf<T, Swapped, NumberOp::Any>();
}

template <class T>
Loops LoopsFor(const NumberFormat& format, NumberOp op) {
    // One byte has no order to swap.
    return format.bigEndian && sizeof(T) > 1 ? LoopsFor<T, true>(op) : LoopsFor<T, false>(op);
}

// Signedness matters to the ordered tests alone, yet it is settled here for all operators, so Test
// sees a single type.
template <class Signed, class Unsigned>
Loops IntegerLoopsFor(const NumberFormat& format, NumberOp op) {
    return format.isUnsigned ? LoopsFor<Unsigned>(format, op) : LoopsFor<Signed>(format, op);
}

Loops LoopsFor(const NumberFormat& format, NumberOp op) {
    switch (format.type) {
        case NumberType::Byte1:
            return IntegerLoopsFor<std::int8_t, std::uint8_t>(format, op);
        case NumberType::Byte2:
            return IntegerLoopsFor<std::int16_t, std::uint16_t>(format, op);
        case NumberType::Byte4:
            return IntegerLoopsFor<std::int32_t, std::uint32_t>(format, op);
        case NumberType::Byte8:
            return IntegerLoopsFor<std::int64_t, std::uint64_t>(format, op);
        case NumberType::Float:
            return LoopsFor<float>(format, op);
        case NumberType::Double:
            return LoopsFor<double>(format, op);
    }
    return LoopsFor<std::int32_t>(format, op);
}

}  // namespace

// The operands are copied, so the expression needn't outlive the comparison.
NumberComparison::NumberComparison(const NumberExpression& expression)
    : operands_{expression.first, expression.last, expression.low, expression.high} {
    const Loops loops = LoopsFor(expression.format, expression.op);
    mark_ = loops.mark;
    find_ = loops.find;
}

}  // namespace kova::search
