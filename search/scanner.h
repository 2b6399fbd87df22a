// One scan of a stretch of the target's memory for a pattern, in page-bounded
// chunks read many pages at a time: the work of one worker of a search.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "search/pattern_finder.h"
#include "search/scan_engine.h"
#include "target/process_api.h"

namespace kova::search {

// Beyond this a larger read gains nothing and only costs memory.
constexpr std::uint64_t kLargestReadSpan = 64 * 1024 * 1024;

// Nothing here wraps: every address handed to the interface lies below the
// end of the space the target was opened in.
class Scanner {
  public:
    Scanner(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
            std::span<const std::uint8_t> pattern, const Progress& progress, std::uint32_t readSpan)
        : api_(api),
          process_(process),
          space_(space),
          progress_(progress),
          finder_(pattern),
          readSpan_(std::clamp<std::uint64_t>(PageOf(readSpan), std::uint64_t{kPageSize},
                                              kLargestReadSpan)),
          buffer_(readSpan_ + pattern.size() + PatternFinder::kSlack) {}

    // Calls onMatch(address, chunkAddress) for every match starting in
    // [start, end), ascending, until it gives false. chunkAddress is where
    // the page-bounded chunk holding the match begins. Gives where the scan
    // ended: end, past it where a skip over unreadable memory carried it
    // there, or where onMatch stopped it (then what follows is unscanned).
    // A scan whose cancel flag is set stops before its next read.
    template <typename OnMatch>
    Address Scan(Address start, Address end, OnMatch onMatch,
                 const std::atomic<bool>* cancel = nullptr) {
        const std::size_t length = finder_.size();
        Address scan = start;
        while (scan < end && (cancel == nullptr || !cancel->load(std::memory_order_relaxed))) {
            // Spans end on page boundaries, so every span starts where a chunk
            // does: at the scan's start, after a skip, or on a page boundary.
            const Address spanEnd = std::min(end, PageOf(scan + readSpan_));
            const Address spanSize = spanEnd - scan;
            // The pattern's length more: the read-ahead for matches that run
            // past the span.
            const std::size_t asked = static_cast<std::size_t>(spanSize) + length;
            Report(scan);
            const std::size_t delivered = std::min<std::size_t>(
                asked, api_.ReadProcessMemory(process_, scan, std::span(buffer_.data(), asked)));
            // Reads stop at the first unreadable byte, so every chunk before
            // the one holding it was read whole, read-ahead included.
            const Address readEnd = scan + delivered;
            const Address whole = delivered >= spanSize ? spanEnd : std::max(scan, PageOf(readEnd));
            const std::span<const std::uint8_t> bytes(buffer_.data(), delivered);
            const auto positions = static_cast<std::size_t>(whole - scan);
            for (std::size_t from = 0;;) {
                const std::size_t found = finder_.Find(bytes, from, positions);
                if (found == PatternFinder::npos) {
                    break;
                }
                const Address address = scan + found;
                if (!onMatch(address, std::max(scan, PageOf(address)))) {
                    return address;
                }
                from = found + 1;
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
    const PatternFinder finder_;
    const std::uint64_t readSpan_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace kova::search
