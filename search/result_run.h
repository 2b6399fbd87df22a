// The results of a number pass as it finds them: runs of addresses, each
// result with the bytes of the value it held.
// - A dense run is a stretch of memory as it was read, with the positions
//   in it (every stride bytes from its base) that are results: all of them
//   after a "?" pass, which so keeps one byte per byte scanned, or those
//   not dropped since.
// - A sparse run is a list of addresses, each with its value's bytes.
// How either holds its results is the store's business (RunLayout, in
// run_codec.h); everyone else sees positions, addresses and values.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/address_space.h"
#include "core/codecs.h"
#include "core/number_format.h"

namespace kova::search {

struct RunLayout;

// The words of a bitmap of positions bits.
constexpr std::size_t BitmapWords(std::uint64_t positions) {
    return static_cast<std::size_t>((positions + 63) / 64);
}

class DenseRun {
  public:
    DenseRun() = default;
    // The positions base + k * stride for k below positions, every one a
    // result; bytes holds the memory from base on, (positions - 1) * stride
    // + width bytes for values of width bytes (IsWellFormed tells).
    DenseRun(Address base, std::uint32_t stride, std::uint32_t positions,
             std::vector<std::uint8_t> bytes);

    Address base() const { return base_; }
    std::uint32_t stride() const { return stride_; }
    std::uint32_t positions() const { return positions_; }
    // Whether position k (below positions) is a result.
    bool Keeps(std::uint64_t k) const {
        return kept_.empty() || ((kept_[k / 64] >> (k % 64)) & 1) != 0;
    }
    // Position k, below positions, is a result no longer.
    void Drop(std::uint64_t k);
    // The width bytes of position k's value.
    Bytes Value(std::uint64_t k, std::size_t width) const {
        return Bytes(bytes_).subspan(k * stride_, width);
    }
    std::uint64_t Count() const;

    // Alike when they hold the same memory and the same results, however
    // they mark them.
    bool operator==(const DenseRun& other) const;

    // Calls visit(address, value) for each result of a well-formed run,
    // ascending; stops early when visit returns false. Gives whether it
    // went through all of them.
    template <typename Visit>
    bool ForEach(std::size_t width, Visit visit) const;

  private:
    friend struct RunLayout;

    Address base_ = 0;
    std::uint32_t stride_ = 1;
    std::uint32_t positions_ = 0;
    // A bit a position (bit k % 64 of word k / 64), set for a result;
    // empty: every position is one. Bits past the last position are clear.
    std::vector<std::uint64_t> kept_;
    std::vector<std::uint8_t> bytes_;
};

class SparseRun {
  public:
    SparseRun() = default;
    // addresses ascending; values width bytes for each, one after the
    // other (IsWellFormed tells).
    SparseRun(std::vector<Address> addresses, std::vector<std::uint8_t> values)
        : addresses_(std::move(addresses)), values_(std::move(values)) {}

    std::size_t size() const { return addresses_.size(); }
    Address address(std::size_t i) const { return addresses_[i]; }
    Bytes Value(std::size_t i, std::size_t width) const {
        return Bytes(values_).subspan(i * width, width);
    }
    std::uint64_t Count() const { return addresses_.size(); }

    bool operator==(const SparseRun&) const = default;

    template <typename Visit>
    bool ForEach(std::size_t width, Visit visit) const {
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            if (!visit(addresses_[i], Value(i, width))) {
                return false;
            }
        }
        return true;
    }

  private:
    friend struct RunLayout;

    std::vector<Address> addresses_;
    std::vector<std::uint8_t> values_;
};

using ResultRun = std::variant<DenseRun, SparseRun>;

// A result as the list shows it.
struct NumberResult {
    Address address = 0;
    NumberBits value = 0;

    bool operator==(const NumberResult&) const = default;
};

// Whether the run's sizes agree with each other and with values of width
// bytes, its addresses ascend and none runs past the end of the 64-bit
// space.
bool IsWellFormed(const DenseRun& run, std::size_t width);
bool IsWellFormed(const SparseRun& run, std::size_t width);
bool IsWellFormed(const ResultRun& run, std::size_t width);

// The results a run holds.
std::uint64_t Count(const ResultRun& run);

// Calls visit(address, value) for each result of a well-formed run,
// ascending, as the runs' ForEach.
template <typename Visit>
bool ForEachResult(const ResultRun& run, std::size_t width, Visit visit) {
    return std::visit([&](const auto& form) { return form.ForEach(width, visit); }, run);
}

template <typename Visit>
bool DenseRun::ForEach(std::size_t width, Visit visit) const {
    const auto at = [&](std::uint64_t k) {
        const std::uint64_t offset = k * stride_;
        return visit(base_ + offset, Bytes(bytes_).subspan(offset, width));
    };
    if (kept_.empty()) {
        for (std::uint64_t k = 0; k < positions_; ++k) {
            if (!at(k)) {
                return false;
            }
        }
        return true;
    }
    for (std::size_t word = 0; word < BitmapWords(positions_); ++word) {
        std::uint64_t bits = kept_[word];
        const std::uint64_t first = std::uint64_t{word} * 64;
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
