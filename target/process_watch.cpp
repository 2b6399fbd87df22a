#include "target/process_watch.h"

namespace kova::target {

std::vector<WatchPiece> CoverBytes(Address address, unsigned width) {
    std::vector<WatchPiece> pieces;
    const Address end = address + width;
    while (address < end) {
        // The longest length the address is aligned to that still ends
        // within the value.
        unsigned length = 8;
        while (length > 1 && (address % length != 0 || address + length > end)) {
            length /= 2;
        }
        pieces.push_back({address, length});
        address += length;
    }
    return pieces;
}

}  // namespace kova::target
