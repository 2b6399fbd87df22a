/*
 * Converts addresses to hex text and back, within the view's width.
 */
#include "core/address_space.h"

#include "core/codecs.h"

namespace kova {

std::string AddressSpace::Hex(Address address) const {
    return ValueToHex(address, Digits());
}

std::optional<Address> AddressSpace::ParseStrict(std::string_view text) const {
    // End() itself is rejected: the 32-bit view takes FFFFFFFF but not 100000000.
    return HexToNumber(text, End());
}

Address AddressSpace::Parse(std::string_view text, Address fallback) const {
    return ParseStrict(text).value_or(fallback);
}

}  // namespace kova
