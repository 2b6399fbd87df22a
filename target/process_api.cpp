#include "target/process_api.h"

#include <algorithm>

namespace kova::target {

std::size_t ProcessApi::ReadScattered(HANDLE process, std::span<const ReadPiece> pieces,
                                      std::span<std::uint8_t> destination,
                                      std::span<std::uint8_t> whole) {
    std::size_t read = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const ReadPiece& piece = pieces[k];
        const std::uint32_t delivered =
            ReadProcessMemory(process, piece.address, destination.subspan(at, piece.count));
        whole[k] = delivered == piece.count ? 1 : 0;
        read += whole[k];
        // Advances by the requested count even after a short read: with counts 4 and 8, the second
        // piece starts at offset 4 whatever the first delivered.
        at += piece.count;
    }
    return read;
}

void ProcessApi::RefreshRegions(HANDLE) {}

std::optional<std::uint64_t> ProcessApi::ProcessStartTime(ProcessId) {
    return std::nullopt;
}

WatchStart ProcessApi::WatchMemory(ProcessId, WatchKind, Address, unsigned) {
    return WatchFailure::NotSupported;
}

}  // namespace kova::target
