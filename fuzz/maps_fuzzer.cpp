// The /proc/PID/maps parser and the region descriptions on any text, for the
// 32-bit view and the 64-bit one. The input is the maps text itself; its
// last eight bytes also name two more addresses to describe in the 32-bit
// view, its last sixteen two in the 64-bit one, and each pair bounds one
// more mapping to parse.
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_space.h"
#include "fuzz/fuzz_check.h"
#include "target/linux_maps.h"

namespace {

using kova::Address;
using kova::target::Mapping;

constexpr Address kEnd32 = kova::SpaceEnd(kova::ViewWidth::Bits32);
constexpr Address kEnd64 = kova::SpaceEnd(kova::ViewWidth::Bits64);
static_assert(kEnd64 == std::uint64_t{1} << 48);

// The bounds the Linux backend reports as the highest application address:
// the 32-bit view's, and the 64-bit view's on x86-64 with four-level page
// tables and where the view ends first (AArch64, five-level tables).
constexpr Address kBackendMaxAppAddress32 = 0xFFFFDFFF;
constexpr Address kBackendMaxAppAddress64 = 0x7FFF'FFFF'EFFF;
constexpr Address kBackendMaxAppAddress64Full = kEnd64 - 1;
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
                  "%08" PRIx64 "-%08" PRIx64 " %c%c%c%c %08" PRIx64 " 00:00 %" PRIu64 " ", m.start,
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

void CheckMappings(const std::vector<Mapping>& mappings, std::string_view text, Address spaceEnd) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    KOVA_FUZZ_CHECK(mappings.size() <= lines);
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const Mapping& m = mappings[i];
        KOVA_FUZZ_CHECK(m.start < m.end);
        KOVA_FUZZ_CHECK(m.end <= spaceEnd);
        KOVA_FUZZ_CHECK(m.start % kPage == 0 && m.end % kPage == 0);
        KOVA_FUZZ_CHECK(i == 0 || mappings[i - 1].end <= m.start);
        KOVA_FUZZ_CHECK(m.path.find('\n') == std::string::npos);
        KOVA_FUZZ_CHECK(m.Name() == (m.deleted ? m.path + " (deleted)" : m.path));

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
    const std::vector<Mapping> reparsed = kova::target::ParseMaps(again, spaceEnd);
    KOVA_FUZZ_CHECK(reparsed.size() == mappings.size());
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        KOVA_FUZZ_CHECK(SameMapping(reparsed[i], mappings[i]));
    }
}

// A well-formed line for the pages from first to second (in either order):
// a view keeps it when it starts inside, cut at the view's end, and drops it
// when it starts at or above that end.
void CheckLineBetween(Address first, Address second) {
    Mapping m;
    m.start = kova::PageOf(std::min(first, second));
    const Address last = kova::PageOf(std::max(first, second));
    if (last == kova::PageOf(std::numeric_limits<Address>::max())) {
        return;  // its end cannot be written
    }
    m.end = last + kPage;
    m.read = true;
    m.write = true;
    m.path = "[between]";
    const std::string line = MapsLine(m);
    for (const Address spaceEnd : {kEnd32, kEnd64}) {
        const std::vector<Mapping> parsed = kova::target::ParseMaps(line, spaceEnd);
        if (m.start >= spaceEnd) {
            KOVA_FUZZ_CHECK(parsed.empty());
            continue;
        }
        KOVA_FUZZ_CHECK(parsed.size() == 1);
        Mapping cut = m;
        cut.end = std::min(m.end, spaceEnd);
        KOVA_FUZZ_CHECK(SameMapping(parsed[0], cut));
    }
}

// The 32-bit view sees what the 64-bit one sees below 4 GiB, a mapping
// crossing it cut there: no mapping above decides what is kept below.
void CheckViewsAgree(const std::vector<Mapping>& narrow, const std::vector<Mapping>& wide) {
    std::size_t n = 0;
    for (const Mapping& m : wide) {
        if (m.start >= kEnd32) {
            break;
        }
        KOVA_FUZZ_CHECK(n < narrow.size());
        Mapping cut = m;
        cut.end = std::min(m.end, kEnd32);
        KOVA_FUZZ_CHECK(SameMapping(narrow[n++], cut));
    }
    KOVA_FUZZ_CHECK(n == narrow.size());
}

// One description against a plain search of the mappings.
void CheckDescription(std::span<const Mapping> mappings, Address address, Address maxAppAddress) {
    const std::optional<kova::target::RegionInfo> described =
        kova::target::DescribeRegion(mappings, address, maxAppAddress);
    KOVA_FUZZ_CHECK(described.has_value() == (address <= maxAppAddress));
    if (!described) {
        return;
    }
    const kova::target::RegionInfo& info = *described;
    const Address limit = maxAppAddress + 1;
    const Address base = address & ~(kPage - 1);
    KOVA_FUZZ_CHECK(info.BaseAddress == base);
    // Sizes are 64 bits wide: even a region of the whole 4 GiB has its size.
    KOVA_FUZZ_CHECK(info.RegionSize > 0);
    const Address end = base + info.RegionSize;
    KOVA_FUZZ_CHECK(address < end);
    KOVA_FUZZ_CHECK(end <= limit);

    const auto holder = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
        return m.start <= base && base < m.end;
    });
    if (holder != mappings.end()) {
        KOVA_FUZZ_CHECK(info.State == kova::target::MEM_COMMIT);
        KOVA_FUZZ_CHECK(info.Protect == kova::target::ProtectionOf(*holder));
        KOVA_FUZZ_CHECK(info.Name == holder->Name());
        KOVA_FUZZ_CHECK(end == std::min(holder->end, limit));
        return;
    }
    KOVA_FUZZ_CHECK(info.State == kova::target::MEM_FREE);
    KOVA_FUZZ_CHECK(info.Protect == kova::target::PAGE_NOACCESS);
    KOVA_FUZZ_CHECK(info.Name.empty());
    Address gapEnd = limit;
    for (const Mapping& m : mappings) {
        if (m.start > base) {
            gapEnd = std::min(gapEnd, m.start);
        }
    }
    KOVA_FUZZ_CHECK(end == gapEnd);
}

// The walk a region list makes from address 0: it moves forward every step,
// ends at the limit, and meets each visible mapping as one committed region.
void CheckWalk(std::span<const Mapping> mappings, Address maxAppAddress) {
    const Address limit = maxAppAddress + 1;
    std::vector<const Mapping*> expected;
    for (const Mapping& m : mappings) {
        if (m.start < limit) {
            expected.push_back(&m);
        }
    }
    std::size_t committed = 0;
    std::size_t steps = 0;
    Address address = 0;
    while (address < limit) {
        const std::optional<kova::target::RegionInfo> described =
            kova::target::DescribeRegion(mappings, address, maxAppAddress);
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

// Every edge of every mapping, and the given addresses.
std::vector<Address> Probes(std::span<const Mapping> mappings, std::vector<Address> probes) {
    for (const Mapping& m : mappings) {
        probes.insert(probes.end(), {m.start, m.start - 1, m.end - 1, m.end});
    }
    return probes;
}

void CheckDescriptions(std::span<const Mapping> mappings, std::span<const Address> maxima,
                       std::span<const Address> probes) {
    for (const Address maxAppAddress : maxima) {
        for (const Address address : probes) {
            CheckDescription(mappings, address, maxAppAddress);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<Mapping> narrow = kova::target::ParseMaps(text, kEnd32);
    CheckMappings(narrow, text, kEnd32);
    const std::vector<Mapping> wide = kova::target::ParseMaps(text, kEnd64);
    CheckMappings(wide, text, kEnd64);
    CheckViewsAgree(narrow, wide);

    // The 32-bit view: two addresses from the last eight bytes.
    std::uint32_t tail[2] = {0, 0};
    if (size > 0) {
        std::memcpy(tail, data + size - std::min(size, sizeof tail), std::min(size, sizeof tail));
    }
    const Address maxima32[] = {kBackendMaxAppAddress32, kEnd32 - 1, Address{tail[1]} | 0xFFF,
                                tail[1]};
    CheckDescriptions(narrow, maxima32, Probes(narrow, {0, tail[0], tail[1], kEnd32 - 1}));
    CheckWalk(narrow, kBackendMaxAppAddress32);

    // The 64-bit view: two addresses from the last sixteen bytes, as they
    // are (mostly past the view) and wrapped into it. On a kernel that
    // cannot map above 4 GiB the view's highest address is the 32-bit one.
    std::uint64_t tail64[2] = {0, 0};
    if (size > 0) {
        std::memcpy(tail64, data + size - std::min(size, sizeof tail64),
                    std::min(size, sizeof tail64));
    }
    const Address inView[2] = {tail64[0] % kEnd64, tail64[1] % kEnd64};
    const Address maxima64[] = {kBackendMaxAppAddress64, kBackendMaxAppAddress64Full,
                                kBackendMaxAppAddress32, inView[1] | 0xFFF, inView[1]};
    CheckDescriptions(
        wide, maxima64,
        Probes(wide, {0, tail64[0], tail64[1], inView[0], inView[1], kEnd32 - 1, kEnd32, kEnd64 - 1,
                      kEnd64, std::numeric_limits<Address>::max()}));
    CheckWalk(wide, kBackendMaxAppAddress64);
    CheckWalk(wide, kBackendMaxAppAddress64Full);

    // The tail's addresses as the bounds of one more mapping.
    CheckLineBetween(tail[0], tail[1]);
    CheckLineBetween(tail64[0], tail64[1]);
    CheckLineBetween(inView[0], inView[1]);
    return 0;
}
