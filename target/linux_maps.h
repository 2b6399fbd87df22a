// The text of /proc/PID/maps turned into the mappings a 32-bit view of the
// process can see, and the region description built from them. Pure
// functions: no system calls, any input text is safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_space.h"
#include "target/process_api.h"

namespace kova::target {

struct Mapping {
    std::uint32_t start = 0;
    std::uint64_t end = 0;  // exclusive, at most AddressSpaceEnd
    bool read = false;
    bool write = false;
    bool execute = false;
    bool shared = false;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    std::string path;      // empty for anonymous memory; "[heap]" and the like kept
    bool deleted = false;  // the file was removed; " (deleted)" is cut from path

    // Backed by a file (inode set), as opposed to anonymous or pseudo ([heap]).
    bool FileBacked() const { return inode != 0; }
};

// Parses maps text. Mappings starting at or above 4 GiB are dropped, one
// crossing it is cut there. Malformed lines are skipped. The result is sorted
// by start, with start < end and no overlaps (a mapping overlapping an
// earlier one is dropped), whatever the input.
std::vector<Mapping> ParseMaps(std::string_view text);

// The protection (PAGE_...) for the permissions of a mapping.
std::uint32_t ProtectionOf(const Mapping& mapping);

// Describes the region holding address from its page on, as VirtualQueryEx
// does: a mapping is one committed region (never merged with its
// neighbours), a gap is one free region up to the next mapping. Nothing is
// reported past maxAppAddress; none when address lies above it.
// mappings must be as ParseMaps gives them.
std::optional<RegionInfo> DescribeRegion(std::span<const Mapping> mappings, std::uint32_t address,
                                         std::uint32_t maxAppAddress);

}  // namespace kova::target
