#include "target/linux_read_batch.h"

#include <algorithm>
#include <cstring>

namespace kova::target {

namespace {

Address Start(const iovec& element) {
    return reinterpret_cast<Address>(element.iov_base);
}

}  // namespace

ReadBatch::ReadBatch(std::size_t expected) {
    const std::size_t reserved = std::min(expected, kMaxPieces);
    pieces_.reserve(reserved);
    first_.reserve(reserved);
    bounceAt_.reserve(reserved);
    local_.reserve(reserved);
    remote_.reserve(reserved);
}

void ReadBatch::Add(std::size_t index, Address address, std::span<std::uint8_t> to) {
    pieces_.push_back({index, address, to});
    bytes_ += to.size();
}

void ReadBatch::Clear() {
    pieces_.clear();
    bytes_ = 0;
}

// Whether the piece joins the last element: it starts inside it or close
// after its end, and the element and the bounce buffer stay within bounds.
bool ReadBatch::Join(const Piece& piece) {
    if (remote_.empty()) {
        return false;
    }
    iovec& element = remote_.back();
    const Address start = Start(element);
    const Address end = start + element.iov_len;
    const Address joined = std::max<Address>(end, piece.address + piece.to.size());
    if (piece.address < start || piece.address > end + kMergeGap || joined - start > kMaxShared) {
        return false;
    }
    // A lone piece's element moves into the bounce buffer as it is shared.
    const std::size_t grows = bounceAt_.back() == kNotShared
                                  ? static_cast<std::size_t>(joined - start)
                                  : static_cast<std::size_t>(joined - end);
    if (bounceUsed_ + grows > kMaxBounce) {
        return false;
    }
    if (bounceAt_.back() == kNotShared) {
        bounceAt_.back() = bounceUsed_;
    }
    bounceUsed_ += grows;
    element.iov_len = static_cast<std::size_t>(joined - start);
    return true;
}

void ReadBatch::Lay(std::size_t from) {
    first_.clear();
    bounceAt_.clear();
    local_.clear();
    remote_.clear();
    bounceUsed_ = 0;
    for (std::size_t k = from; k < pieces_.size(); ++k) {
        const Piece& piece = pieces_[k];
        if (!Join(piece)) {
            first_.push_back(k);
            bounceAt_.push_back(kNotShared);
            local_.push_back({piece.to.data(), piece.to.size()});
            remote_.push_back({reinterpret_cast<void*>(piece.address), piece.to.size()});
        }
    }
    // Placed once laid out: the buffer may have grown meanwhile.
    if (bounce_.size() < bounceUsed_) {
        bounce_.resize(bounceUsed_);
    }
    for (std::size_t e = 0; e < remote_.size(); ++e) {
        if (bounceAt_[e] != kNotShared) {
            local_[e] = {bounce_.data() + bounceAt_[e], remote_[e].iov_len};
        }
    }
}

std::size_t ReadBatch::Settle(std::size_t moved, std::span<std::uint8_t> whole) {
    for (std::size_t e = 0; e < remote_.size(); ++e) {
        const std::size_t got = std::min(moved, remote_[e].iov_len);
        moved -= got;
        const std::size_t last = e + 1 < first_.size() ? first_[e + 1] : pieces_.size();
        for (std::size_t k = first_[e]; k < last; ++k) {
            const Piece& piece = pieces_[k];
            const auto offset = static_cast<std::size_t>(piece.address - Start(remote_[e]));
            if (offset + piece.to.size() > got) {
                whole[piece.index] = 0;
                return k + 1;
            }
            whole[piece.index] = 1;
            if (bounceAt_[e] != kNotShared) {
                std::memcpy(piece.to.data(), bounce_.data() + bounceAt_[e] + offset,
                            piece.to.size());
            }
        }
    }
    return pieces_.size();
}

}  // namespace kova::target
