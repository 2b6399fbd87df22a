// Where a scan keeps its hits: what it keeps of each and how many at most.
// The searches keep addresses in memory up to 2000; a scan for numbers
// keeps the values too, far more of them, possibly on disk: another store,
// the same engine.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/address_space.h"

namespace kova::search {

// A store tells:
// - limit(): the most hits it takes; a scan stops there.
// - size(): the hits it holds.
// - Add(address, chunk, bytes): one more hit, after those it holds: where it
//   begins, where the page-bounded chunk holding it begins, and the matcher's
//   width of bytes from it as they were read.
// - Fresh(): an empty store of the same kind and limit, one for each worker.
// - Append(other, count): the first count hits of other, after its own.
template <typename S>
concept HitStore = std::movable<S> &&
    requires(S store, const S& held, Address address, std::span<const std::uint8_t> bytes,
             std::size_t count) {
    { held.limit() } -> std::convertible_to<std::size_t>;
    { held.size() } -> std::convertible_to<std::size_t>;
    store.Add(address, address, bytes);
    { held.Fresh() } -> std::same_as<S>;
    store.Append(std::move(store), count);
};

// A match a search found: where it begins and where its chunk begins.
struct Hit {
    Address address = 0;
    Address chunk = 0;

    bool operator==(const Hit&) const = default;
};

// The searches' store: addresses and chunks in memory.
class HitList {
  public:
    explicit HitList(std::size_t limit) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    std::size_t size() const { return hits_.size(); }
    void Add(Address address, Address chunk, std::span<const std::uint8_t> /*bytes*/) {
        hits_.push_back({address, chunk});
    }
    HitList Fresh() const { return HitList(limit_); }
    void Append(HitList&& other, std::size_t count) {
        const auto taken = static_cast<std::ptrdiff_t>(std::min(count, other.size()));
        hits_.insert(hits_.end(), other.hits_.begin(), other.hits_.begin() + taken);
    }

    const std::vector<Hit>& hits() const { return hits_; }

  private:
    std::size_t limit_;
    std::vector<Hit> hits_;
};

static_assert(HitStore<HitList>);

}  // namespace kova::search
