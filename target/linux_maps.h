// The text of /proc/PID/maps turned into the mappings a view of the process
// can see, and the region description built from them. Pure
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
    Address start = 0;
    Address end = 0;  // exclusive, at most the end of the view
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
    // The name as the maps file gives it: the path, " (deleted)" included.
    std::string Name() const;
};

// Parses maps text for a view whose addresses end at spaceEnd (2^32 or
// 2^48). Mappings starting at or above it are dropped (above 2^48: the
// vsyscall page, and what a five-level kernel maps up there for a program
// that asked), one crossing it is cut there. Malformed lines are skipped. The result is sorted
// by start, with start < end and no overlaps (a mapping overlapping an
// earlier one is dropped), whatever the input.
std::vector<Mapping> ParseMaps(std::string_view text, Address spaceEnd);

// The protection (PAGE_...) for the permissions of a mapping.
std::uint32_t ProtectionOf(const Mapping& mapping);

// Describes the region holding address from its page on, as VirtualQueryEx
// does: a mapping is one committed region (never merged with its
// neighbours) named as the maps file names it, a gap is one free region up
// to the next mapping. Nothing is reported past maxAppAddress; none when
// address lies above it. mappings must be as ParseMaps gives them.
std::optional<RegionInfo> DescribeRegion(std::span<const Mapping> mappings, Address address,
                                         Address maxAppAddress);

}  // namespace kova::target
