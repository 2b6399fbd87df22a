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

// The layout of a well-formed dense run; its bitmap is left out when every
// position is kept. Refers to the run's memory.
EncodedRun EncodeDense(const ResultRun& run);
// The layout of a dense run that keeps every one of its positions, from
// its fields; refers to bytes.
EncodedRun EncodeEvery(Address base, std::uint32_t stride, std::uint32_t positions, Bytes bytes);
// The bytes EncodeDense takes, and those the same results take as a sparse
// run.
std::uint64_t DenseRunSize(const ResultRun& run);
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
    void CopyTo(ResultRun& run) const;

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

}  // namespace kova::search
