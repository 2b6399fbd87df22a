// Address lists as files, opened and saved: KOVA's own format and Cheat
// Engine's tables.
//
// KOVA's own (.kovalist): a JSON document in UTF-8,
//
//   {
//     "format": "kova-address-list",
//     "version": 1,
//     "entries": [
//       {"description": "Gold", "address": "nethack+2F3A8", "type": "4 Bytes",
//        "unsigned": false, "bigEndian": false, "hold": ">= 100"}
//     ]
//   }
//
// "type" one of "1 Byte", "2 Bytes", "4 Bytes", "8 Bytes", "Float",
// "Double"; "unsigned", "bigEndian" and "hold" may be left out (false, false,
// none). A reader of version 1 refuses a later version.
//
// Cheat Engine tables (.CT): the XML that tool writes. Value entries of its
// six number types are read at any depth of groups, a group's description
// put before its members' as "Group / Member"; pointer entries become
// expressions through their offsets ("[[base]+o2]+o1" for the offsets o1,
// o2 in the file's order, the first being the last one applied). Entries of
// other kinds (strings, byte arrays, scripts of any language) are skipped
// and counted, never run. Nothing of a document type, an entity or an
// external reference is followed: a table holding one is refused.
//
// Both are written to a new file beside the old and renamed over it, so a
// failed or full write leaves the old file whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/number_format.h"

namespace kova::edit {

// The largest file a table is read from.
inline constexpr std::uint64_t kMaxTableBytes = 16 * 1024 * 1024;

// One entry as tables keep it.
struct TableEntry {
    std::string description;  // UTF-8
    std::string address;      // an address expression, as written
    NumberFormat format;
    std::string hold;  // the hold rule as typed; empty when none

    bool operator==(const TableEntry&) const = default;
};

enum class TableFormat { Kova, CheatEngine };

// The format a file of that name is written in: Cheat Engine's for a name
// ending in .CT in any case, KOVA's for any other.
TableFormat TableFormatOf(const std::filesystem::path& file);

struct TableRead {
    // False for a file that cannot be read, is larger than kMaxTableBytes,
    // is no table of either format, is malformed, or holds an address that
    // does not parse or a hold rule that does not fit its type; entries and
    // skipped are then empty.
    bool valid = false;
    std::vector<TableEntry> entries;
    std::size_t skipped = 0;  // entries of other kinds, left out
};

// Reads a table of either format, told apart by what the file holds.
TableRead ReadAddressTable(const std::filesystem::path& file);
// The same over a table's bytes.
TableRead ParseAddressTable(std::string_view bytes);

enum class TableWriteOutcome { Done, NotEnoughSpace, Failed };

TableWriteOutcome WriteAddressTable(const std::filesystem::path& file,
                                    std::span<const TableEntry> entries, TableFormat format);

// The bytes a table of the entries is written as.
std::string FormatKovaTable(std::span<const TableEntry> entries);
std::string FormatCheatTable(std::span<const TableEntry> entries);

}  // namespace kova::edit
