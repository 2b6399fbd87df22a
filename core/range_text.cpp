#include "core/range_text.h"

namespace kova {

std::string MakeRangeText(const AddressSpace& space, AddressRange range) {
    const Address size = space.Wrap(range.last - range.first + 1);
    return space.Hex(range.first) + "-" + space.Hex(range.last) + "(" + space.Hex(size) + ")";
}

}  // namespace kova
