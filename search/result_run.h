// The results of a number pass as it finds them: runs of addresses, each
// result with the bytes of the value it held.
// - A dense run is a stretch of memory as it was read, with the positions
//   in it (every stride bytes from its base) that are results: all of them
//   after a "?" pass, which so keeps one byte per byte scanned, or those a
//   bit set says.
// - A sparse run is a list of addresses, each with its value's bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/address_space.h"
#include "core/codecs.h"
#include "core/number_format.h"

namespace kova::search {

struct ResultRun {
    enum class Form { Dense, Sparse };
    Form form = Form::Sparse;

    // Dense: the positions base + k * stride for k below positions; bytes
    // holds the memory from base on, (positions - 1) * stride + width bytes,
    // and kept has a bit a position (bit k % 64 of word k / 64), set for a
    // result; kept empty: every position is one.
    Address base = 0;
    std::uint32_t stride = 1;
    std::uint32_t positions = 0;
    std::vector<std::uint64_t> kept;
    std::vector<std::uint8_t> bytes;

    // Sparse: the addresses, ascending, and width bytes of value for each,
    // one after the other.
    std::vector<Address> addresses;
    std::vector<std::uint8_t> values;

    // The results the run holds. Bits of kept past the last position do
    // not count.
    std::uint64_t Count() const;
    bool operator==(const ResultRun&) const = default;
};

// A result as the list shows it.
struct NumberResult {
    Address address = 0;
    NumberBits value = 0;

    bool operator==(const NumberResult&) const = default;
};

// Whether the run's sizes agree with each other and with values of width
// bytes, its addresses ascend and none runs past the end of the 64-bit
// space. The fields of the other form are not looked at.
bool IsWellFormed(const ResultRun& run, std::size_t width);

// The words of a bitmap of positions bits.
constexpr std::size_t BitmapWords(std::uint64_t positions) {
    return static_cast<std::size_t>((positions + 63) / 64);
}

// Calls visit(address, value) for each result of a well-formed run,
// ascending, with the width bytes of its value; stops early when visit
// returns false. Gives whether it went through all of them.
template <typename Visit>
bool ForEachResult(const ResultRun& run, std::size_t width, Visit visit) {
    if (run.form == ResultRun::Form::Sparse) {
        for (std::size_t i = 0; i < run.addresses.size(); ++i) {
            if (!visit(run.addresses[i], Bytes(run.values).subspan(i * width, width))) {
                return false;
            }
        }
        return true;
    }
    const auto at = [&](std::uint64_t k) {
        const std::uint64_t offset = k * run.stride;
        return visit(run.base + offset, Bytes(run.bytes).subspan(offset, width));
    };
    if (run.kept.empty()) {
        for (std::uint64_t k = 0; k < run.positions; ++k) {
            if (!at(k)) {
                return false;
            }
        }
        return true;
    }
    for (std::size_t word = 0; word < BitmapWords(run.positions); ++word) {
        std::uint64_t bits = run.kept[word];
        const std::uint64_t first = std::uint64_t{word} * 64;
        if (run.positions - first < 64) {
            bits &= (std::uint64_t{1} << (run.positions - first)) - 1;
        }
        while (bits != 0) {
            if (!at(first + static_cast<std::uint64_t>(std::countr_zero(bits)))) {
                return false;
            }
            bits &= bits - 1;
        }
    }
    return true;
}

}  // namespace kova::search
