// The /proc/PID/maps parser and the region descriptions on any text. The
// input is the maps text itself; its last eight bytes also name two more
// addresses to describe.
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "target/linux_maps.h"

namespace {

using kova::AddressSpaceEnd;
using kova::target::Mapping;

// The bound the Linux backend reports as the highest application address.
constexpr std::uint32_t kBackendMaxAppAddress = 0xFFFFDFFF;
constexpr std::uint64_t kPage = 0x1000;

bool SameMapping(const Mapping& a, const Mapping& b) {
    return a.start == b.start && a.end == b.end && a.read == b.read && a.write == b.write &&
           a.execute == b.execute && a.shared == b.shared && a.offset == b.offset &&
           a.inode == b.inode && a.path == b.path && a.deleted == b.deleted;
}

// A mapping written back the way the kernel writes it.
std::string MapsLine(const Mapping& m) {
    char head[128];
    std::snprintf(head, sizeof head,
                  "%08" PRIx32 "-%08" PRIx64 " %c%c%c%c %08" PRIx64 " 00:00 %" PRIu64 " ", m.start,
                  m.end, m.read ? 'r' : '-', m.write ? 'w' : '-', m.execute ? 'x' : '-',
                  m.shared ? 's' : 'p', m.offset, m.inode);
    std::string line = head;
    line += m.path;
    if (m.deleted) {
        line += " (deleted)";
    }
    line += '\n';
    return line;
}

void CheckMappings(const std::vector<Mapping>& mappings, std::string_view text) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    KOVA_FUZZ_CHECK(mappings.size() <= lines);
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const Mapping& m = mappings[i];
        KOVA_FUZZ_CHECK(m.start < m.end);
        KOVA_FUZZ_CHECK(m.end <= AddressSpaceEnd);
        KOVA_FUZZ_CHECK(m.start % kPage == 0 && m.end % kPage == 0);
        KOVA_FUZZ_CHECK(i == 0 || mappings[i - 1].end <= m.start);
        KOVA_FUZZ_CHECK(m.path.find('\n') == std::string::npos);

        const std::uint32_t protection = kova::target::ProtectionOf(m);
        if (m.execute) {
            KOVA_FUZZ_CHECK(protection == (m.write  ? kova::target::PAGE_EXECUTE_READWRITE
                                           : m.read ? kova::target::PAGE_EXECUTE_READ
                                                    : kova::target::PAGE_EXECUTE));
        } else {
            KOVA_FUZZ_CHECK(protection == (m.write  ? kova::target::PAGE_READWRITE
                                           : m.read ? kova::target::PAGE_READONLY
                                                    : kova::target::PAGE_NOACCESS));
        }
    }

    // Written back as kernel text, they parse to themselves.
    std::string again;
    for (const Mapping& m : mappings) {
        again += MapsLine(m);
    }
    const std::vector<Mapping> reparsed = kova::target::ParseMaps(again);
    KOVA_FUZZ_CHECK(reparsed.size() == mappings.size());
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        KOVA_FUZZ_CHECK(SameMapping(reparsed[i], mappings[i]));
    }
}

// One description against a plain search of the mappings.
void CheckDescription(std::span<const Mapping> mappings, std::uint32_t address,
                      std::uint32_t maxAppAddress) {
    const std::optional<kova::target::RegionInfo> described =
        kova::target::DescribeRegion(mappings, address, maxAppAddress);
    KOVA_FUZZ_CHECK(described.has_value() == (address <= maxAppAddress));
    if (!described) {
        return;
    }
    const kova::target::RegionInfo& info = *described;
    const std::uint64_t limit = std::uint64_t{maxAppAddress} + 1;
    const std::uint64_t base = address & ~(kPage - 1);
    KOVA_FUZZ_CHECK(info.BaseAddress == base);
    // 32 bits cannot hold a region of the whole 4 GiB; only that one reads as 0.
    const std::uint64_t size = info.RegionSize == 0 ? AddressSpaceEnd : info.RegionSize;
    const std::uint64_t end = base + size;
    KOVA_FUZZ_CHECK(address < end);
    KOVA_FUZZ_CHECK(end <= limit);

    const auto holder = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
        return m.start <= base && base < m.end;
    });
    if (holder != mappings.end()) {
        KOVA_FUZZ_CHECK(info.State == kova::target::MEM_COMMIT);
        KOVA_FUZZ_CHECK(info.Protect == kova::target::ProtectionOf(*holder));
        KOVA_FUZZ_CHECK(end == std::min(holder->end, limit));
        return;
    }
    KOVA_FUZZ_CHECK(info.State == kova::target::MEM_FREE);
    KOVA_FUZZ_CHECK(info.Protect == kova::target::PAGE_NOACCESS);
    std::uint64_t gapEnd = limit;
    for (const Mapping& m : mappings) {
        if (m.start > base) {
            gapEnd = std::min<std::uint64_t>(gapEnd, m.start);
        }
    }
    KOVA_FUZZ_CHECK(end == gapEnd);
}

// The walk a region list makes from address 0: it moves forward every step,
// ends at the limit, and meets each visible mapping as one committed region.
void CheckWalk(std::span<const Mapping> mappings) {
    const std::uint64_t limit = std::uint64_t{kBackendMaxAppAddress} + 1;
    std::vector<const Mapping*> expected;
    for (const Mapping& m : mappings) {
        if (m.start < limit) {
            expected.push_back(&m);
        }
    }
    std::size_t committed = 0;
    std::size_t steps = 0;
    std::uint64_t address = 0;
    while (address < limit) {
        const std::optional<kova::target::RegionInfo> described = kova::target::DescribeRegion(
            mappings, static_cast<std::uint32_t>(address), kBackendMaxAppAddress);
        KOVA_FUZZ_CHECK(described.has_value());
        const kova::target::RegionInfo& info = *described;
        KOVA_FUZZ_CHECK(info.BaseAddress == address && info.RegionSize > 0);
        if (info.State == kova::target::MEM_COMMIT) {
            KOVA_FUZZ_CHECK(committed < expected.size());
            const Mapping& m = *expected[committed++];
            KOVA_FUZZ_CHECK(m.start == address &&
                            std::min(m.end, limit) == address + info.RegionSize);
        }
        address += info.RegionSize;
        KOVA_FUZZ_CHECK(++steps <= 2 * mappings.size() + 1);
    }
    KOVA_FUZZ_CHECK(address == limit);
    KOVA_FUZZ_CHECK(committed == expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<Mapping> mappings = kova::target::ParseMaps(text);
    CheckMappings(mappings, text);

    std::uint32_t tail[2] = {0, 0};
    if (size > 0) {
        std::memcpy(tail, data + size - std::min(size, sizeof tail), std::min(size, sizeof tail));
    }
    const std::uint32_t maxima[] = {kBackendMaxAppAddress, 0xFFFFFFFF, tail[1] | 0xFFF, tail[1]};

    // Every edge of every mapping, and the addresses the tail names.
    std::vector<std::uint32_t> probes = {0, tail[0], tail[1], 0xFFFFFFFF};
    for (const Mapping& m : mappings) {
        const auto last = static_cast<std::uint32_t>(m.end - 1);
        probes.insert(probes.end(), {m.start, m.start - 1, last, last + 1});
    }
    for (const std::uint32_t maxAppAddress : maxima) {
        for (const std::uint32_t address : probes) {
            CheckDescription(mappings, address, maxAppAddress);
        }
    }
    CheckWalk(mappings);
    return 0;
}
