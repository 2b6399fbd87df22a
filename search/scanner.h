// One scan of a stretch of the target's memory for what a matcher looks for,
// in page-bounded chunks read many pages at a time: the work of one worker
// of a scan.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "search/matcher.h"
#include "search/progress.h"
#include "target/process_api.h"

namespace kova::search {

// Beyond this a larger read gains nothing and only costs memory.
constexpr std::uint64_t kLargestReadSpan = 64 * 1024 * 1024;

// Nothing here wraps: every address handed to the interface lies below the
// end of the space the target was opened in. The matcher must outlive the
// scanner.
template <Matcher M>
class Scanner {
  public:
    Scanner(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
            const M& matcher, const Progress& progress, std::uint32_t readSpan)
        : api_(api),
          process_(process),
          space_(space),
          progress_(progress),
          matcher_(matcher),
          readSpan_(std::clamp<std::uint64_t>(PageOf(readSpan), std::uint64_t{kPageSize},
                                              kLargestReadSpan)),
          buffer_(readSpan_ + matcher.width() + M::kSlack) {}

    // Calls onHit(address, chunkAddress, bytes) for every hit starting in
    // [start, end), ascending, until it gives false. chunkAddress is where
    // the page-bounded chunk holding the hit begins; bytes are the matcher's
    // width from the hit on. Gives where the scan ended: end, past it where
    // a skip over unreadable memory carried it there, or where onHit stopped
    // it (then what follows is unscanned). A scan whose cancel flag is set
    // stops before its next read. A span matcher's hits are whole spans.
    template <typename OnHit>
    Address Scan(Address start, Address end, OnHit onHit,
                 const std::atomic<bool>* cancel = nullptr) {
        const std::size_t width = matcher_.width();
        Address scan = start;
        while (scan < end && (cancel == nullptr || !cancel->load(std::memory_order_relaxed))) {
            // Spans end on page boundaries, so every span starts where a chunk
            // does: at the scan's start, after a skip, or on a page boundary.
            const Address spanEnd = std::min(end, PageOf(scan + readSpan_));
            const Address spanSize = spanEnd - scan;
            // The matcher's width more: the read-ahead for hits that run past
            // the span.
            const std::size_t asked = static_cast<std::size_t>(spanSize) + width;
            Report(scan);
            const std::size_t delivered = std::min<std::size_t>(
                asked, api_.ReadProcessMemory(process_, scan, std::span(buffer_.data(), asked)));
            // Reads stop at the first unreadable byte, so every chunk before
            // the one holding it was read whole, read-ahead included.
            const Address readEnd = scan + delivered;
            const Address whole = delivered >= spanSize ? spanEnd : std::max(scan, PageOf(readEnd));
            const std::span<const std::uint8_t> bytes(buffer_.data(), delivered);
            const auto positions = static_cast<std::size_t>(whole - scan);
            if constexpr (SpanMatcher<M>) {
                const std::size_t spanBytes = std::min(delivered, positions + width - 1);
                if (positions > 0 && spanBytes >= width &&
                    !onHit(scan, scan, bytes.first(spanBytes))) {
                    return whole;
                }
            } else {
                for (std::size_t from = 0;;) {
                    const std::size_t found = matcher_.Find(bytes, scan, from, positions);
                    if (found == kNoHit) {
                        break;
                    }
                    const Address address = scan + found;
                    if (!onHit(address, std::max(scan, PageOf(address)),
                               bytes.subspan(found, width))) {
                        return address;
                    }
                    from = found + 1;
                }
            }
            if (whole == spanEnd) {
                scan = spanEnd;
                continue;
            }
            if (whole != scan) {
                Report(whole);
            }
            scan = SkipUnreadable(whole, end);
        }
        return scan;
    }

  private:
    void Report(Address address) const {
        if (progress_) {
            progress_(address);
        }
    }

    // Where the scan goes on after the chunk at address fell short: the end
    // of its region, or the next page for a region that would not move the
    // scan on. A query that fails reports no region; the view tells whether
    // the scan ends there or tries the next page.
    Address SkipUnreadable(Address address, Address end) const {
        const Address page = PageOf(address);
        const auto info = api_.VirtualQueryEx(process_, page);
        if (!info) {
            return space_.UndescribedPageEndsScan(page) ? end : page + Address{kPageSize};
        }
        const Address next = page + info->RegionSize;
        return next > address ? next : page + Address{kPageSize};
    }

    target::ProcessApi& api_;
    const target::HANDLE process_;
    const AddressSpace space_;
    const Progress progress_;  // a copy: callers may pass a temporary
    const M& matcher_;
    const std::uint64_t readSpan_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace kova::search
