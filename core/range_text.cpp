#include "core/range_text.h"

#include "core/codecs.h"

namespace kova {

std::string MakeRangeText(std::uint32_t first, std::uint32_t last) {
    const std::uint32_t size = last - first + 1u;
    return ValueToHex(first, 8) + "-" + ValueToHex(last, 8) + "(" + ValueToHex(size, 8) + ")";
}

std::optional<AddressRange> ReadRangeText(std::string_view text) {
    if (text.size() < 17) {
        return std::nullopt;
    }
    const auto first = HexToValueStrict(text.substr(0, 8));
    const auto last = HexToValueStrict(text.substr(9, 8));
    if (!first || !last) {
        return std::nullopt;
    }
    return AddressRange{*first, *last};
}

}  // namespace kova
