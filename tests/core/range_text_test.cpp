#include <gtest/gtest.h>

#include "core/range_text.h"

namespace kova {
namespace {

TEST(RangeText, FormAndWrappingSize) {
    struct Case {
        std::uint32_t first, last;
        const char* text;
    };
    for (const Case& c : {Case{0x00010000, 0x7FFEFFFF, "00010000-7FFEFFFF(7FFE0000)"},
                          Case{0x1000, 0x1FFF, "00001000-00001FFF(00001000)"},
                          Case{0x1000, 0x1000, "00001000-00001000(00000001)"},
                          Case{0x2000, 0x1000, "00002000-00001000(FFFFF001)"},
                          Case{0x0, 0xFFFFFFFF, "00000000-FFFFFFFF(00000000)"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MakeRangeText(c.first, c.last), c.text);
    }
}

}  // namespace
}  // namespace kova
