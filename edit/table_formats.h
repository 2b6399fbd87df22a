// The two formats' readers and what they share. address_table.cpp tells the
// formats apart by the file's first character and hands the bytes to the
// reader that fits; kova_table.cpp and cheat_table.cpp are the formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/number_format.h"
#include "edit/address_table.h"

namespace kova::edit {

// Whether a table may hold the entry: its address parses and its hold rule,
// where it has one, fits its format. Both readers refuse a table with an
// entry that does not, and nothing is written that they would refuse.
bool EntryFits(const TableEntry& entry);

// The format as a table keeps it: floats carry their own sign and a byte has
// no byte order, so neither format writes those and both readers drop them.
NumberFormat Settled(NumberFormat format);

// Cheat Engine's name of a type: its VariableType, and for the big-endian
// ones, "Custom" with a CustomType of these names.
struct CheatTypeName {
    NumberType type;
    bool bigEndian;
    const char* variableType;
    const char* customType;  // empty unless variableType is "Custom"
};

inline constexpr CheatTypeName kCheatTypeNames[] = {
    {NumberType::Byte1, false, "Byte", ""},
    {NumberType::Byte2, false, "2 Bytes", ""},
    {NumberType::Byte4, false, "4 Bytes", ""},
    {NumberType::Byte8, false, "8 Bytes", ""},
    {NumberType::Float, false, "Float", ""},
    {NumberType::Double, false, "Double", ""},
    {NumberType::Byte2, true, "Custom", "2 Byte Big Endian"},
    {NumberType::Byte4, true, "Custom", "4 Byte Big Endian"},
    {NumberType::Byte8, true, "Custom", "8 Byte Big Endian"},
    {NumberType::Float, true, "Custom", "Float Big Endian"},
    {NumberType::Double, true, "Custom", "Double Big Endian"},
};

// An address as Cheat Engine writes it: a base, and the offsets of its
// pointers in the file's order, the last one applied first.
struct CheatAddress {
    std::string base;
    std::vector<std::string> offsets;

    bool operator==(const CheatAddress&) const = default;
};

// The address in the grammar: [[...[[base]+on]+...]+o2]+o1 for the offsets
// o1..on; none when the base or an offset does not parse or the pointers
// are more than an expression goes through.
std::optional<std::string> JoinCheatAddress(const CheatAddress& address);
// The address split so; the text as it is, with no offsets, when it is no
// expression that can be written.
CheatAddress SplitCheatAddress(const std::string& address);

// A KOVA table's JSON text, UTF-8.
TableRead ParseKovaTable(std::string_view json);
// A Cheat Engine table's XML text, UTF-8.
TableRead ParseCheatTable(std::string_view xml);

}  // namespace kova::edit
