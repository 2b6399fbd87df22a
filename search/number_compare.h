// A number expression's test compiled for its type, signedness, byte order
// and operator: one loop for each, with the load of a value and its test
// inlined, for the passes that test millions of positions. Holds
// (core/number_expression.h) is the same test one value at a time, and
// what this one must agree with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/number_expression.h"

namespace kova::search {

class NumberComparison {
  public:
    explicit NumberComparison(const NumberExpression& expression);

    // Tests positions values: the k-th starts at now + k * stride, and its
    // value at the last pass at before + k * stride (not read by the
    // operators that need none; before may then be now). Sets bit k % 64 of
    // marks[k / 64] when it holds, clears it otherwise, and clears the
    // bits of the last word past the last position. Gives how many hold.
    std::size_t Mark(const std::uint8_t* now, const std::uint8_t* before, std::size_t stride,
                     std::size_t positions, std::uint64_t* marks) const {
        return mark_(operands_, now, before, stride, positions, marks);
    }

    // The first of the positions from, from + stride, ... below end whose
    // value at data + position holds, without an earlier value; end when
    // none does. Each position's width of bytes must be readable.
    std::size_t Find(const std::uint8_t* data, std::size_t from, std::size_t end,
                     std::size_t stride) const {
        return find_(operands_, data, from, end, stride);
    }

    // The one value at now, with its value before.
    bool Test(const std::uint8_t* now, const std::uint8_t* before) const {
        std::uint64_t mark = 0;
        return Mark(now, before, 0, 1, &mark) != 0;
    }

    // What the loops compare with, as the expression gives it.
    struct Operands {
        NumberBits first = 0;
        NumberBits last = 0;
        double low = 0;
        double high = 0;
    };

    using MarkLoop = std::size_t (*)(const Operands&, const std::uint8_t*, const std::uint8_t*,
                                     std::size_t, std::size_t, std::uint64_t*);
    using FindLoop = std::size_t (*)(const Operands&, const std::uint8_t*, std::size_t, std::size_t,
                                     std::size_t);

  private:
    Operands operands_;
    MarkLoop mark_;
    FindLoop find_;
};

}  // namespace kova::search
