#include <gtest/gtest.h>

#include "core/range_text.h"

namespace kova {
namespace {

TEST(RangeText, FormAndWrappingSize) {
    struct Case {
        ViewWidth width;
        Address first, last;
        const char* text;
    };
    constexpr auto k32 = ViewWidth::Bits32;
    constexpr auto k64 = ViewWidth::Bits64;
    for (const Case& c : {
             Case{k32, 0x00010000, 0x7FFEFFFF, "00010000-7FFEFFFF(7FFE0000)"},
             Case{k32, 0x1000, 0x1FFF, "00001000-00001FFF(00001000)"},
             Case{k32, 0x1000, 0x1000, "00001000-00001000(00000001)"},
             Case{k32, 0x2000, 0x1000, "00002000-00001000(FFFFF001)"},
             Case{k32, 0x0, 0xFFFFFFFF, "00000000-FFFFFFFF(00000000)"},
             // Twelve digits, the size modulo 2^48.
             Case{k64, 0x10000, 0x7FFFFFFFEFFF, "000000010000-7FFFFFFFEFFF(7FFFFFFEF000)"},
             Case{k64, 0x555555554000, 0x555555557FFF, "555555554000-555555557FFF(000000004000)"},
             Case{k64, 0x2000, 0x1000, "000000002000-000000001000(FFFFFFFFF001)"},
             Case{k64, 0x0, 0xFFFFFFFFFFFF, "000000000000-FFFFFFFFFFFF(000000000000)"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MakeRangeText(AddressSpace(c.width, {}), {c.first, c.last}), c.text);
    }
}

}  // namespace
}  // namespace kova
