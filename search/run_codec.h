// How a number store lays out a run: a header, kept in the store's index,
// and a payload, in memory and in its file alike: a dense run's bitmap
// (when not every position is kept) and bytes, or a sparse run's
// addresses, each as a 32-bit offset from the header's base, and values.
// One layout both ways, so moving runs from memory to the file is one
// write; no header between payloads, so a snapshot's pages stay on the
// file's page boundaries, where the kernel copies them fastest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/address_space.h"
#include "core/codecs.h"
#include "search/result_run.h"

namespace kova::search {

inline constexpr std::size_t kRunHeaderSize = 24;

using RunHeader = std::array<std::uint8_t, kRunHeaderSize>;

// A run laid out, its payload in two pieces of memory the caller holds.
struct EncodedRun {
    RunHeader header{};
    Bytes first;   // dense: the bitmap or nothing; sparse: the offsets
    Bytes second;  // dense: the bytes; sparse: the values

    std::uint64_t PayloadSize() const { return first.size() + second.size(); }
    std::uint64_t Size() const { return kRunHeaderSize + PayloadSize(); }
};

// The fields of the runs, for the store's own files alone: the rest of
// the program sees positions, addresses and values.
struct RunLayout {
    static std::vector<std::uint64_t>& Kept(DenseRun& run) { return run.kept_; }
    static const std::vector<std::uint64_t>& Kept(const DenseRun& run) { return run.kept_; }
    static std::vector<std::uint8_t>& Bytes(DenseRun& run) { return run.bytes_; }
    static const std::vector<std::uint8_t>& Bytes(const DenseRun& run) { return run.bytes_; }
    static void Shape(DenseRun& run, Address base, std::uint32_t stride, std::uint32_t positions) {
        run.base_ = base;
        run.stride_ = stride;
        run.positions_ = positions;
    }
    static std::vector<Address>& Addresses(SparseRun& run) { return run.addresses_; }
    static std::vector<std::uint8_t>& Values(SparseRun& run) { return run.values_; }
    static const std::vector<std::uint8_t>& Values(const SparseRun& run) { return run.values_; }
};

// The layout of a well-formed dense run; its bitmap is left out when every
// position is kept. Refers to the run's memory.
EncodedRun EncodeDense(const DenseRun& run);
// The layout of a dense run that keeps every one of its positions, from
// its fields; refers to bytes.
EncodedRun EncodeEvery(Address base, std::uint32_t stride, std::uint32_t positions, Bytes bytes);
// The bytes EncodeDense takes, and those the same results take as a sparse
// run.
std::uint64_t DenseRunSize(const DenseRun& run);
std::uint64_t SparseRunSize(std::uint64_t count, std::size_t width);

// A sparse run being gathered one result at a time.
class SparseGather {
  public:
    explicit SparseGather(std::size_t width) : width_(width) {}

    std::uint64_t count() const { return offsets_.size(); }
    Address base() const { return base_; }
    // The bytes it takes laid out; none while empty.
    std::uint64_t StoredBytes() const { return count() == 0 ? 0 : SparseRunSize(count(), width_); }
    // Whether address, above those gathered, can join: its offset from the
    // first fits the 32 bits a sparse run stores an offset in, whatever the
    // view's width.
    bool Reaches(Address address) const {
        return count() == 0 || address - base_ <= std::numeric_limits<std::uint32_t>::max();
    }
    // value holds width bytes; Reaches(address).
    void Add(Address address, Bytes value);
    void Clear();

    // Refers to the gather's memory until it next changes.
    EncodedRun Encode() const;
    void CopyTo(SparseRun& run) const;

  private:
    std::size_t width_;
    Address base_ = 0;
    std::vector<std::uint32_t> offsets_;
    std::vector<std::uint8_t> values_;
};

// Reads bytes.size() bytes from offset on in a run's payload; false when
// it cannot.
using RunReader = std::function<bool(std::uint64_t offset, MutableBytes bytes)>;

// The run with this header and a payload of size bytes that read gives,
// with values of width bytes, into run (whose memory it reuses). False when
// a read fails or header and payload are not a run.
bool DecodeRun(std::size_t width, const RunHeader& header, std::uint64_t size,
               const RunReader& read, ResultRun& run);

// What a header says of its run: whether dense, and a dense run's
// positions.
struct RunShape {
    bool dense = false;
    std::uint32_t positions = 0;
    std::uint32_t stride = 0;
};
RunShape ShapeOf(const RunHeader& header);

// Positions from through from + count - 1 of the dense run with this
// header (from a multiple of 64, count at least one, none past its last
// position) as a dense run of their own, into slice (whose memory it
// reuses), reading only their part of the payload. False as DecodeRun.
bool DecodeDenseSlice(std::size_t width, const RunHeader& header, std::uint64_t size,
                      const RunReader& read, std::uint32_t from, std::uint32_t count,
                      DenseRun& slice);

}  // namespace kova::search
