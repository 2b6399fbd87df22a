#include "edit/click_mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>

namespace kova::edit {

void PrintTo(const ClickEdit& edit, std::ostream* out) {
    *out << std::hex << "{0x" << edit.address << ", " << std::dec << edit.readCount << ", "
         << (edit.form == TextForm::Hex ? "Hex" : "Display") << "}";
}

namespace {

constexpr AddressSpace k32(ViewWidth::Bits32, {0x10000, 0xFFFFDFFF});
constexpr AddressSpace k64(ViewWidth::Bits64, {0x10000, 0x7FFFFFFFEFFF});

// A click's row and column.
struct At {
    std::int64_t row;
    std::int64_t column;
};

TEST(MapViewClickTest, CellsMapToTheirBytesAndEverythingElseToNothing) {
    constexpr std::uint32_t kView = 0x00401000;
    const struct {
        const char* what;
        Address view;
        At at;
        std::optional<ClickEdit> expected;
    } cases[] = {
        {"first digit of byte 0", kView, At(0, 10), ClickEdit{kView, 8, TextForm::Hex}},
        {"second digit of byte 0, row 2", kView, At(2, 11),
         ClickEdit{kView + 32, 8, TextForm::Hex}},
        {"blank after byte 0", kView, At(0, 12), ClickEdit{kView, 8, TextForm::Hex}},
        {"first digit of byte 1", kView, At(0, 13), ClickEdit{kView + 1, 8, TextForm::Hex}},
        {"second digit of byte 15", kView, At(0, 56), ClickEdit{kView + 15, 8, TextForm::Hex}},
        {"first blank after the hex", kView, At(0, 57), ClickEdit{kView + 15, 8, TextForm::Hex}},
        {"second blank after the hex", kView, At(0, 58), std::nullopt},
        {"first address digit", kView, At(0, 0), std::nullopt},
        {"last address digit", kView, At(3, 7), std::nullopt},
        {"blank after the address", kView, At(0, 9), std::nullopt},
        {"first text character", kView, At(0, 59), ClickEdit{kView, 16, TextForm::Display}},
        {"last text character", kView, At(0, 74), ClickEdit{kView + 15, 16, TextForm::Display}},
        {"last text character, row 1", kView, At(1, 74),
         ClickEdit{kView + 31, 16, TextForm::Display}},
        {"blank after the text", kView, At(0, 75), std::nullopt},
        {"past the row's end", kView, At(0, 76), std::nullopt},
        {"far past it", kView, At(0, 1000), std::nullopt},
        {"row past FFFFFFFF", 0xFFFFFFF0, At(1, 10), ClickEdit{0x00000000, 8, TextForm::Hex}},
        {"text byte at FFFFFFFF", 0xFFFFFFF0, At(0, 74),
         ClickEdit{0xFFFFFFFF, 16, TextForm::Display}},
        {"row 16 past FFFFFF00", 0xFFFFFF00, At(16, 61),
         ClickEdit{0x00000002, 16, TextForm::Display}},
        {"row 2^28 wraps to the view row", 0x1000, At(std::int64_t{1} << 28, 10),
         ClickEdit{0x1000, 8, TextForm::Hex}},
        {"negative column", kView, At(1, -1), std::nullopt},
        {"negative row", kView, At(-1, 10), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapViewClick(k32, c.view, c.at.row, c.at.column, 0), c.expected) << c.what;
    }
}

// A row of the 64-bit view is 80 characters: every column stands four
// further right, and addresses wrap at 2^48.
TEST(MapViewClickTest, The64BitViewsRowsAreFourColumnsWider) {
    constexpr Address kView = 0x7F0012345670;
    const auto at = [](std::int64_t row, std::int64_t column) { return At{row, column}; };
    const struct {
        const char* what;
        Address view;
        At at;
        std::optional<ClickEdit> expected;
    } cases[] = {
        {"last address digit", kView, at(0, 11), std::nullopt},
        {"first digit of byte 0", kView, at(0, 14), ClickEdit{kView, 8, TextForm::Hex}},
        {"second digit of byte 0, row 2", kView, at(2, 15),
         ClickEdit{kView + 32, 8, TextForm::Hex}},
        {"first blank after the hex", kView, at(0, 61), ClickEdit{kView + 15, 8, TextForm::Hex}},
        {"second blank after the hex", kView, at(0, 62), std::nullopt},
        {"first text character", kView, at(0, 63), ClickEdit{kView, 16, TextForm::Display}},
        {"last text character, row 1", kView, at(1, 78),
         ClickEdit{kView + 31, 16, TextForm::Display}},
        {"blank after the text", kView, at(0, 79), std::nullopt},
        {"past the row's end", kView, at(0, 80), std::nullopt},
        {"row past FFFFFFFFFFFF", 0xFFFFFFFFFFF0, at(1, 14), ClickEdit{0, 8, TextForm::Hex}},
        {"row past FFFFFFFF stays above 4 GiB", 0xFFFFFFF0, at(1, 14),
         ClickEdit{0x100000000, 8, TextForm::Hex}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapViewClick(k64, c.view, c.at.row, c.at.column, 0), c.expected) << c.what;
    }
}

TEST(MapViewClickTest, ASelectionAsksNothing) {
    EXPECT_EQ(MapViewClick(k32, 0x1000, 0, 10, 1), std::nullopt);
    EXPECT_EQ(MapViewClick(k32, 0x1000, 0, 59, 40), std::nullopt);
}

}  // namespace
}  // namespace kova::edit
