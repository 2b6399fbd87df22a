// The pieces of a scattered read that one process_vm_readv call takes, laid
// out as the call's elements, and settled from the bytes the call moved.
//
// The kernel walks and pins the pages of each element apart, which costs
// about as much as copying a kilobyte, so pieces close together share an
// element: a piece that starts no more than kMergeGap bytes past the end of
// the element before joins it. Such an element is read into a bounce
// buffer and its pieces copied out; a lone piece goes straight into its
// place. The kernel moves elements in order and stops at the first page it
// cannot read, so the bytes moved tell which pieces were read whole.
#pragma once

#include <sys/uio.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/address_space.h"

namespace kova::target {

class ReadBatch {
  public:
    // What one call takes: IOV_MAX elements, and well under MAX_RW_COUNT
    // (2 GiB less a page) bytes, so that a short count always means a page
    // the kernel could not read.
    static constexpr std::size_t kMaxPieces = IOV_MAX;
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;
    // Less than a page: an element touches only pages its pieces touch, so
    // it may be read wherever they may.
    static constexpr std::size_t kMergeGap = 1024;
    static_assert(kMergeGap < kPageSize);
    // A shared element's bounds, and the bounce buffer's.
    static constexpr std::size_t kMaxShared = 64 * 1024;
    static constexpr std::size_t kMaxBounce = 1024 * 1024;

    // expected: how many pieces the read has, to reserve for.
    explicit ReadBatch(std::size_t expected);

    std::size_t Size() const { return pieces_.size(); }
    std::size_t Bytes() const { return bytes_; }
    // Whether a piece of count bytes would not fit; one always fits alone.
    bool Full(std::size_t count) const {
        return Size() == kMaxPieces || (Size() > 0 && bytes_ + count > kMaxBytes);
    }
    // A piece: its index among the read's pieces, where it lies in the
    // target, and where its bytes go.
    void Add(std::size_t index, Address address, std::span<std::uint8_t> to);
    void Clear();

    // Lays out the pieces from position from on as elements.
    void Lay(std::size_t from);
    std::span<const iovec> Local() const { return local_; }
    std::span<const iovec> Remote() const { return remote_; }
    // Settles the laid-out pieces, given how many bytes were moved into the
    // elements from the first on: whole[index] is 1 for each piece moved
    // entirely, copied into place, up to the first that was not, whose
    // whole[index] is 0. Gives the position after that one, or Size() when
    // all were moved.
    std::size_t Settle(std::size_t moved, std::span<std::uint8_t> whole);

  private:
    struct Piece {
        std::size_t index;
        Address address;
        std::span<std::uint8_t> to;
    };
    static constexpr std::size_t kNotShared = SIZE_MAX;

    bool Join(const Piece& piece);

    std::vector<Piece> pieces_;
    std::size_t bytes_ = 0;
    // The layout: each element's first piece, its place in the bounce buffer
    // (kNotShared for a lone piece), and the call's two lists.
    std::vector<std::size_t> first_;
    std::vector<std::size_t> bounceAt_;
    std::vector<iovec> local_;
    std::vector<iovec> remote_;
    std::size_t bounceUsed_ = 0;
    std::vector<std::uint8_t> bounce_;
};

}  // namespace kova::target
