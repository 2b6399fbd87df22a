#include "core/range_text.h"

#include "core/codecs.h"

namespace kova {

std::string MakeRangeText(std::uint32_t first, std::uint32_t last) {
    const std::uint32_t size = last - first + 1u;
    return ValueToHex(first, 8) + "-" + ValueToHex(last, 8) + "(" + ValueToHex(size, 8) + ")";
}

}  // namespace kova
