// How the table tests print an entry, the same in every file of the test
// program: gtest's printer of a type is one for the whole program.
#pragma once

#include <ostream>

#include "edit/address_table.h"

namespace kova {

inline void PrintTo(const NumberFormat& format, std::ostream* out) {
    *out << "type " << static_cast<int>(format.type) << (format.isUnsigned ? " unsigned" : "")
         << (format.bigEndian ? " big-endian" : "");
}

namespace edit {

inline void PrintTo(const TableEntry& entry, std::ostream* out) {
    *out << "{\"" << entry.description << "\" \"" << entry.address << "\" ";
    kova::PrintTo(entry.format, out);
    *out << " hold \"" << entry.hold << "\"}";
}

}  // namespace edit
}  // namespace kova
