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
        const auto back = ReadRangeText(c.text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->first, c.first);
        EXPECT_EQ(back->last, c.last);
    }
}

TEST(RangeText, ReadingRejectsTextsItDidNotWrite) {
    for (const char* bad :
         {"", "0000000G-00001000(00000000)", "0000 000-00001000(00000000)", "1000-2000"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ReadRangeText(bad).has_value());
    }
}

}  // namespace
}  // namespace kova
