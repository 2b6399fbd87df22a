// The two rules over a region's description: what a scan expects to read
// and what the Jump list offers, for every protection and state.
#include "target/region_access.h"

#include <gtest/gtest.h>

namespace kova::target {
namespace {

// Readable and listed are separate rules, and neither implies the other. Committed memory with
// PAGE_EXECUTE is listed but not readable, while PAGE_NOACCESS | PAGE_READONLY is readable but not
// listed, because listing turns on the no-access bit and reading on a readable one. A guard bit
// takes away reading and writing but not the listing. Memory that is reserved or free fails the
// three checks whatever its protection.
TEST(RegionAccess, ReadableWritableAndListedForEveryProtectionAndState) {
    const struct {
        const char* what;
        std::uint32_t protect;
        std::uint32_t state;
        bool readable;
        bool listed;
        bool writable;
    } cases[] = {
        {"read-only", PAGE_READONLY, MEM_COMMIT, true, true, false},
        {"read-write", PAGE_READWRITE, MEM_COMMIT, true, true, true},
        {"write-copy", PAGE_WRITECOPY, MEM_COMMIT, true, true, true},
        {"execute-read", PAGE_EXECUTE_READ, MEM_COMMIT, true, true, false},
        {"execute-read-write", PAGE_EXECUTE_READWRITE, MEM_COMMIT, true, true, true},
        {"execute-write-copy", PAGE_EXECUTE_WRITECOPY, MEM_COMMIT, true, true, true},
        {"execute only", PAGE_EXECUTE, MEM_COMMIT, false, true, false},
        {"no access", PAGE_NOACCESS, MEM_COMMIT, false, false, false},
        {"no protection bit at all", 0, MEM_COMMIT, false, true, false},
        {"guarded read-write", PAGE_GUARD | PAGE_READWRITE, MEM_COMMIT, false, true, false},
        {"guarded alone", PAGE_GUARD, MEM_COMMIT, false, true, false},
        {"no access beside a readable bit", PAGE_NOACCESS | PAGE_READONLY, MEM_COMMIT, true, false,
         false},
        {"reserved read-write", PAGE_READWRITE, MEM_RESERVE, false, false, false},
        {"free", PAGE_NOACCESS, MEM_FREE, false, false, false},
        {"free without a protection", 0, MEM_FREE, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Base and size stay the same in each row, so a differing result can come only from the
        // state or the protection.
        const RegionInfo region{.BaseAddress = 0x10000,
                                .RegionSize = 0x1000,
                                .State = c.state,
                                .Protect = c.protect,
                                .Name = {}};
        EXPECT_EQ(IsReadable(region), c.readable);
        EXPECT_EQ(IsListed(region), c.listed);
        // A writable row is also a readable one in this table; the reverse fails for PAGE_READONLY
        // and PAGE_EXECUTE_READ.
        EXPECT_EQ(IsReadableAndWritable(region), c.writable);
    }
}

}  // namespace
}  // namespace kova::target
