// What a number's first pass looks for, for the scan engine: the positions
// a number may start at (every address, or those that are a multiple of
// its width) whose value holds the expression; or, for "?", every such
// position, taken a span at a time. And the engine's store for what they
// find: a number store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "core/number_expression.h"
#include "search/hit_store.h"
#include "search/matcher.h"
#include "search/number_compare.h"
#include "search/number_store.h"
#include "search/pattern_finder.h"

namespace kova::search {

// The first position at or after from whose address is a multiple of
// stride.
inline std::size_t FirstCandidate(Address address, std::size_t from, std::size_t stride) {
    const Address at = address + from;
    return from + static_cast<std::size_t>((stride - at % stride) % stride);
}

class NumberMatcher {
  public:
    static constexpr std::size_t kSlack = 0;

    NumberMatcher(const NumberExpression& expression, std::size_t stride)
        : comparison_(expression), width_(expression.format.Width()), stride_(stride) {}

    std::size_t width() const { return width_; }

    std::size_t Find(std::span<const std::uint8_t> data, Address address, std::size_t from,
                     std::size_t end) const {
        const std::size_t last = std::min(end, data.size() + 1 - std::min(data.size() + 1, width_));
        const std::size_t first = FirstCandidate(address, from, stride_);
        if (first >= last) {
            return kNoHit;
        }
        const std::size_t found = comparison_.Find(data.data(), first, last, stride_);
        return found < last ? found : kNoHit;
    }

  private:
    const NumberComparison comparison_;
    const std::size_t width_;
    const std::size_t stride_;
};

// An integer equal to one number: its bytes as a pattern, found by the
// searches' finder as fast as they search, then kept where aligned.
class EqualNumberMatcher {
  public:
    static constexpr std::size_t kSlack = PatternFinder::kSlack;

    EqualNumberMatcher(const NumberFormat& format, NumberBits value, std::size_t stride)
        : finder_(BytesOf(format, value)), stride_(stride) {}

    std::size_t width() const { return finder_.width(); }

    std::size_t Find(std::span<const std::uint8_t> data, Address address, std::size_t from,
                     std::size_t end) const {
        for (;;) {
            const std::size_t found = finder_.Find(data, from, end);
            if (found == kNoHit || (address + found) % stride_ == 0) {
                return found;
            }
            from = found + 1;
        }
    }

  private:
    static std::vector<std::uint8_t> BytesOf(const NumberFormat& format, NumberBits value) {
        std::vector<std::uint8_t> bytes(format.Width());
        StoreNumber(format, value, bytes);
        return bytes;
    }

    const PatternFinder finder_;
    const std::size_t stride_;
};

// "?" on a first pass: every position, a span at a time.
class AnyNumberMatcher {
  public:
    static constexpr std::size_t kSlack = 0;
    static constexpr bool kSpans = true;

    AnyNumberMatcher(std::size_t width, std::size_t stride) : width_(width), stride_(stride) {}

    std::size_t width() const { return width_; }

    std::size_t Find(std::span<const std::uint8_t> data, Address address, std::size_t from,
                     std::size_t end) const {
        const std::size_t at = FirstCandidate(address, from, stride_);
        return at < end && at + width_ <= data.size() ? at : kNoHit;
    }

  private:
    const std::size_t width_;
    const std::size_t stride_;
};

static_assert(Matcher<NumberMatcher>);
static_assert(Matcher<EqualNumberMatcher>);
static_assert(SpanMatcher<AnyNumberMatcher>);
static_assert(!SpanMatcher<NumberMatcher>);

// The engine's store for a number pass: every hit with its value, no limit.
// Hits of a span matcher come as spans, kept as dense runs. The stores of
// the shares (Fresh) hold shareSettings' memory each, so that the shares
// together hold no more than one store of settings.
class NumberHits {
  public:
    NumberHits(const NumberFormat& format, std::size_t stride, bool spans,
               const StoreSettings& settings, const StoreSettings& shareSettings)
        : store_(format, settings), settings_(shareSettings), stride_(stride), spans_(spans) {}

    std::size_t limit() const { return std::numeric_limits<std::size_t>::max(); }
    std::size_t size() const { return static_cast<std::size_t>(store_.size()); }

    void Add(Address address, Address /*chunk*/, std::span<const std::uint8_t> bytes) {
        if (!spans_) {
            store_.Add(address, bytes);
            return;
        }
        const std::size_t width = store_.format().Width();
        const std::size_t skip = FirstCandidate(address, 0, stride_);
        if (bytes.size() < skip + width) {
            return;
        }
        const std::size_t positions = (bytes.size() - skip - width) / stride_ + 1;
        store_.AddEvery(address + skip, static_cast<std::uint32_t>(stride_),
                        bytes.subspan(skip, (positions - 1) * stride_ + width));
    }

    NumberHits Fresh() const {
        return NumberHits(store_.format(), stride_, spans_, settings_, settings_);
    }

    // Shares never hold more than the engine takes: no limit cuts them.
    void Append(NumberHits&& other, std::size_t /*count*/) {
        store_.Append(std::move(other.store_));
    }

    NumberStore& store() { return store_; }

  private:
    NumberStore store_;
    StoreSettings settings_;
    std::size_t stride_;
    bool spans_;
};

static_assert(HitStore<NumberHits>);

}  // namespace kova::search
