/*
 * Turns maps text into a sorted list of mappings without overlaps and describes regions from it.
 * ParseMaps hands each line to ParseLine, drops what is malformed or out of view, then sorts the
 * rest and removes overlaps. DescribeRegion searches that list by halves, so it relies on the
 * order ParseMaps establishes. Nothing is kept between calls; the caller holds the list.
 */
#include "target/linux_maps.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kova::target {

namespace {

constexpr Address kPageMask = kPageSize - 1;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The digits must fill the whole text: from_chars stops at the first foreign character, so "12x"
// leaves end short of last and gives none. A value too large for 64 bits gives none through error.
std::optional<std::uint64_t> ParseNumber(std::string_view text, int base) {
    std::uint64_t value = 0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value, base);
    if (text.empty() || error != std::errc{} || end != last) {
        return std::nullopt;
    }
    return value;
}

// Takes the next field ending at a space (or the end) off the front of line.
std::string_view NextField(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    // Without a further space find gives npos, and the minimum makes the field run to the end of
    // line.
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// The five fixed fields come off in their order, which leaves only the padded path in line. A
// missing field comes back empty and fails one of the checks below.
std::optional<Mapping> ParseLine(std::string_view line, Address spaceEnd) {
    const std::string_view range = NextField(line);
    const std::string_view perms = NextField(line);
    const std::string_view offset = NextField(line);
    const std::string_view device = NextField(line);
    const std::string_view inode = NextField(line);

    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos || perms.size() != 4 || device.empty()) {
        return std::nullopt;
    }
    const auto start = ParseNumber(range.substr(0, dash), 16);
    const auto end = ParseNumber(range.substr(dash + 1), 16);
    const auto offsetValue = ParseNumber(offset, 16);
    const auto inodeValue = ParseNumber(inode, 10);
    if (!start || !end || !offsetValue || !inodeValue || *start >= *end) {
        return std::nullopt;
    }
    // Regions are whole pages; an unaligned bound would stall a region walk.
    if ((*start & kPageMask) != 0 || (*end & kPageMask) != 0) {
        return std::nullopt;
    }
    // None stands for a letter that does not belong at its place, which rejects the line. "rw-p"
    // gives read and write true, execute and shared false.
    const auto flag = [&](std::size_t i, char set) -> std::optional<bool> {
        if (perms[i] == set) {
            return true;
        }
        if (perms[i] == '-' || (i == 3 && perms[i] == 'p')) {
            return false;
        }
        return std::nullopt;
    };
    const auto read = flag(0, 'r');
    const auto write = flag(1, 'w');
    const auto execute = flag(2, 'x');
    const auto shared = flag(3, 's');
    // This asks whether each letter was recognised, not whether the permission is granted.
    if (!read || !write || !execute || !shared) {
        return std::nullopt;
    }
    if (*start >= spaceEnd) {
        return Mapping{};  // valid but out of sight; start == end marks it
    }

    Mapping mapping;
    mapping.start = *start;
    // With spaceEnd 0x100000000, a mapping FFFF0000-100010000 is kept as FFFF0000-100000000. It
    // cannot become empty, as start lies below spaceEnd.
    mapping.end = std::min(*end, spaceEnd);
    mapping.read = *read;
    mapping.write = *write;
    mapping.execute = *execute;
    mapping.shared = *shared;
    mapping.offset = *offsetValue;
    mapping.inode = *inodeValue;
    // The path follows after padding; it may itself hold spaces.
    const std::size_t pathStart = line.find_first_not_of(' ');
    if (pathStart != std::string_view::npos) {
        std::string_view path = line.substr(pathStart);
        if (path.ends_with(kDeletedSuffix)) {
            path.remove_suffix(kDeletedSuffix.size());
            mapping.deleted = true;
        }
        mapping.path = std::string(path);
    }
    return mapping;
}

}  // namespace

std::string Mapping::Name() const {
    return deleted ? path + std::string(kDeletedSuffix) : path;
}

std::vector<Mapping> ParseMaps(std::string_view text, Address spaceEnd) {
    std::vector<Mapping> mappings;
    while (!text.empty()) {
        const std::size_t newline = std::min(text.find('\n'), text.size());
        std::optional<Mapping> mapping = ParseLine(text.substr(0, newline), spaceEnd);
        // A last line without a newline has newline equal to the size; one more would step past
        // the end of text.
        text.remove_prefix(std::min(newline + 1, text.size()));
        // Drops the empty mapping by which ParseLine marks a line out of view.
        if (mapping && mapping->start < mapping->end) {
            mappings.push_back(std::move(*mapping));
        }
    }
    // The kernel gives them sorted and disjoint; other text must not break
    // the region walk built on them.
    std::stable_sort(mappings.begin(), mappings.end(),
                     [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
    std::vector<Mapping> disjoint;
    disjoint.reserve(mappings.size());
    for (Mapping& mapping : mappings) {
        // Comparing with the last one kept is enough, since starts only rise. Of 1000-3000,
        // 2000-4000 and 3000-5000 the first and third stay. Among equal starts the earlier line
        // wins, as the sort is stable.
        if (disjoint.empty() || mapping.start >= disjoint.back().end) {
            disjoint.push_back(std::move(mapping));
        }
    }
    return disjoint;
}

// The shared flag plays no part: a private writable mapping is PAGE_READWRITE too, not a
// copy-on-write protection.
std::uint32_t ProtectionOf(const Mapping& mapping) {
    // Write-only pages cannot exist on x86; -w- and -wx are named as their
    // readable forms, the nearest Win32 protections.
    if (mapping.execute) {
        if (mapping.write) {
            return PAGE_EXECUTE_READWRITE;
        }
        return mapping.read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    }
    if (mapping.write) {
        return PAGE_READWRITE;
    }
    return mapping.read ? PAGE_READONLY : PAGE_NOACCESS;
}

std::optional<RegionInfo> DescribeRegion(std::span<const Mapping> mappings, Address address,
                                         Address maxAppAddress) {
    if (address > maxAppAddress) {
        return std::nullopt;
    }
    // Exclusive, so that sizes are plain differences; base stays below it because address does.
    const Address limit = maxAppAddress + 1;
    const Address base = address & ~kPageMask;
    // The first mapping ending above base either holds it or follows the gap.
    const auto next = std::upper_bound(mappings.begin(), mappings.end(), base,
                                       [](Address a, const Mapping& m) { return a < m.end; });
    RegionInfo info;
    info.BaseAddress = base;
    if (next != mappings.end() && next->start <= base) {
        info.Protect = ProtectionOf(*next);
        // Counted from base, not from the mapping's start: for 1000-5000 and address 2345, base is
        // 2000 and the size 3000.
        info.RegionSize = std::min(next->end, limit) - base;
        info.State = MEM_COMMIT;
        info.Name = next->Name();
        return info;
    }
    // A following mapping starts above base here, so the gap is never empty and a walk by
    // BaseAddress plus RegionSize moves on.
    const Address gapEnd = next != mappings.end() ? std::min(next->start, limit) : limit;
    info.RegionSize = gapEnd - base;
    info.State = MEM_FREE;
    info.Protect = PAGE_NOACCESS;
    return info;
}

}  // namespace kova::target
