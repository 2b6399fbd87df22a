// The searches done the plain way, step by step as the program's design
// describes them: one 4096-byte page-bounded chunk per read into a scan
// buffer of 4096 + pattern length bytes, the read-ahead behind each chunk,
// SameBytes at every start position, and the region skip after a short read.
// Slow and easy to check by eye; the engine has to agree with it. The same
// walk takes any other test of a position (ScanRange), for the engine's
// other matchers.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "core/codecs.h"
#include "search/scan_engine.h"
#include "target/scoped_handle.h"

namespace kova::search::reference {

// One chunk from scan, which must lie below end. Gives the address of the
// next chunk; adds to matches the positions in the chunk where hitAt(bytes
// read from there on, their address) holds, tested in order while
// keepGoing(matches found so far) holds. width: the bytes a hit needs,
// read ahead past the chunk.
template <typename HitAt, typename KeepGoing>
Address Chunk(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
              std::size_t width, HitAt hitAt, Address scan, Address end, const Progress& progress,
              std::vector<std::uint8_t>& buffer, std::vector<Address>& matches,
              KeepGoing keepGoing) {
    // 1. To the next page boundary, cut at the end.
    std::uint64_t size = kPageSize - (scan % kPageSize);
    if (scan + size > end) {
        size = end - scan;
    }
    // 2. The title.
    if (progress) {
        progress(scan);
    }
    // 3. The chunk into the front of the buffer.
    const std::uint32_t delivered =
        api.ReadProcessMemory(process, scan, std::span(buffer.data(), size));
    // 4. Short: skip the rest of the region.
    if (delivered != size) {
        const std::uint64_t page = scan - (scan % kPageSize);
        std::uint64_t next = 0;
        if (const auto info = api.VirtualQueryEx(process, page)) {
            next = page + info->RegionSize;
        }
        return next > scan ? next : page + kPageSize;
    }
    // 5. The read-ahead; nothing lies behind the end of the space.
    std::uint32_t ahead = 0;
    if (scan + size < space.End()) {
        ahead = api.ReadProcessMemory(process, scan + size, std::span(buffer.data() + size, width));
    }
    // 6. Every start position.
    for (std::uint64_t position = 0; position < size && keepGoing(matches.size()); ++position) {
        const std::span<const std::uint8_t> available(buffer.data() + position,
                                                      size + ahead - position);
        if (hitAt(available, scan + position)) {
            matches.push_back(scan + position);
        }
    }
    return scan + size;
}

// Every start position from range.first through range.last (none when last <
// first) where hitAt holds, up to limit; at the limit, the chunk of the last
// one as tooManyAt.
template <typename HitAt>
RangeSearchResult ScanRange(target::ProcessApi& api, ProcessId targetPid, const AddressSpace& space,
                            AddressRange range, std::size_t width, HitAt hitAt,
                            const Progress& progress, std::size_t limit) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    RangeSearchResult result{.opened = true, .results = {}, .tooManyAt = std::nullopt};
    std::vector<std::uint8_t> buffer(kPageSize + width);
    const Address end = range.last + 1;
    Address scan = range.first;
    while (range.last >= range.first && scan < end && limit > 0) {
        const Address chunk = scan;
        scan = Chunk(api, process.get(), space, width, hitAt, scan, end, progress, buffer,
                     result.results, [limit](std::size_t found) { return found < limit; });
        if (result.results.size() >= limit) {
            result.tooManyAt = chunk;
            break;
        }
    }
    return result;
}

// Whether pattern lies at the front of the bytes.
inline auto PatternAt(std::span<const std::uint8_t> pattern) {
    return [pattern](std::span<const std::uint8_t> available, Address) {
        return SameBytes(available, pattern, static_cast<std::int32_t>(pattern.size()));
    };
}

inline ForwardSearchResult SearchForward(target::ProcessApi& api, ProcessId targetPid,
                                         const AddressSpace& space, Address viewAddress,
                                         std::span<const std::uint8_t> pattern,
                                         const Progress& progress) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    ForwardSearchResult result{.opened = true, .hit = std::nullopt};
    std::vector<std::uint8_t> buffer(kPageSize + pattern.size());
    Address scan = viewAddress + 16;
    if (scan >= space.End()) {
        return result;
    }
    const Address maxAppAddress = space.Highest();
    std::vector<Address> matches;
    while (matches.empty() && scan < maxAppAddress) {
        scan = Chunk(api, process.get(), space, pattern.size(), PatternAt(pattern), scan,
                     maxAppAddress, progress, buffer, matches,
                     [](std::size_t found) { return found == 0; });
    }
    if (!matches.empty()) {
        result.hit = matches.front();
    }
    return result;
}

inline RangeSearchResult RangeSearchFirstPass(target::ProcessApi& api, ProcessId targetPid,
                                              const AddressSpace& space, AddressRange range,
                                              std::span<const std::uint8_t> pattern,
                                              const Progress& progress) {
    return ScanRange(api, targetPid, space, range, pattern.size(), PatternAt(pattern), progress,
                     kMaxRangeResults);
}

inline RefineResult RefineResults(target::ProcessApi& api, ProcessId targetPid,
                                  const AddressSpace& space, std::span<const Address> results,
                                  std::span<const std::uint8_t> pattern) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    std::vector<Address> list(results.begin(), results.end());
    std::vector<std::uint8_t> buffer(pattern.size());
    for (std::size_t i = list.size(); i-- > 0;) {
        const std::uint32_t delivered = api.ReadProcessMemory(process.get(), list[i], buffer);
        if (delivered != pattern.size() ||
            !SameBytes(buffer, pattern, static_cast<std::int32_t>(pattern.size()))) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return {.opened = true, .kept = std::move(list)};
}

}  // namespace kova::search::reference

namespace kova::search {

// Readable failure messages for the result records.
inline void PrintTo(const ForwardSearchResult& result, std::ostream* out) {
    *out << (result.opened ? "opened" : "not opened") << std::hex;
    if (result.hit) {
        *out << ", hit " << *result.hit;
    }
    *out << std::dec;
}

inline void PrintTo(const RangeSearchResult& result, std::ostream* out) {
    *out << (result.opened ? "opened" : "not opened") << ", " << result.results.size() << " results"
         << std::hex;
    for (std::size_t i = 0; i < result.results.size() && i < 12; ++i) {
        *out << (i == 0 ? ": " : " ") << result.results[i];
    }
    if (result.results.size() > 12) {
        *out << " ... " << result.results.back();
    }
    if (result.tooManyAt) {
        *out << ", too many at " << *result.tooManyAt;
    }
    *out << std::dec;
}

inline void PrintTo(const RefineResult& result, std::ostream* out) {
    *out << (result.opened ? "opened" : "not opened") << ", kept" << std::hex;
    for (const Address address : result.kept) {
        *out << " " << address;
    }
    *out << std::dec;
}

}  // namespace kova::search
