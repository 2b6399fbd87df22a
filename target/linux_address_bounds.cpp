#include "target/linux_address_bounds.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "target/linux_proc_text.h"

namespace kova::target {

namespace {

// The last byte below the top page, which a 32-bit process cannot map on a
// 64-bit kernel.
constexpr Address kMaxAppAddress32 = 0xFFFFDFFF;
constexpr Address kFallbackMinAppAddress = 0x10000;

// Whether this process may map the page at address: the kernel lets a fixed
// mapping take it, or finds it taken already. Above the top of the user
// address space it refuses (ENOMEM); a kernel that takes the address as a
// hint only maps elsewhere. Asked of the kernel itself: a sanitizer's mmap
// would answer for the memory it lets a program have, not for the kernel.
bool MayMapPage(Address address) {
    const long mapped =
        ::syscall(SYS_mmap, address, std::size_t{kPageSize}, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0L);
    if (mapped == -1) {
        return errno == EEXIST;
    }
    ::syscall(SYS_munmap, mapped, std::size_t{kPageSize});
    return static_cast<Address>(mapped) == address;
}

}  // namespace

// Found by halving the pages between 4 GiB (always mappable on a 64-bit
// kernel) and 2^48. 0x7FFFFFFFEFFF on x86-64 with four-level page tables
// (TASK_SIZE is one page below 2^47); 0xFFFFFFFFFFFF on AArch64 with 48-bit
// addresses and on five-level kernels, where the view ends first.
Address HighestMappableAddress() {
    static const Address highest = [] {
        Address mappable = SpaceEnd(ViewWidth::Bits32);
        Address refused = SpaceEnd(ViewWidth::Bits64);
        if (!MayMapPage(mappable)) {
            return kMaxAppAddress32;
        }
        if (MayMapPage(refused - kPageSize)) {
            return refused - 1;
        }
        refused -= kPageSize;
        while (refused - mappable > kPageSize) {
            const Address middle = PageOf(mappable + (refused - mappable) / 2);
            (MayMapPage(middle) ? mappable : refused) = middle;
        }
        return mappable + kPageSize - 1;
    }();
    return highest;
}

AddressBounds LinuxAddressBounds(const std::string& procRoot, ViewWidth width) {
    AddressBounds bounds{kFallbackMinAppAddress,
                         width == ViewWidth::Bits32 ? kMaxAppAddress32 : HighestMappableAddress()};
    if (const std::optional<std::string> text = ReadWholeFile(procRoot + "/sys/vm/mmap_min_addr")) {
        std::string_view value = *text;
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        // Nothing can be mapped below it; page 0 never counts.
        const auto lowest = ParseDecimal<std::uint64_t>(value);
        if (lowest && *lowest <= kMaxAppAddress32 - kPageSize) {
            const Address rounded = PageOf(*lowest + kPageSize - 1);
            bounds.lowest = std::max<Address>(rounded, kPageSize);
        }
    }
    return bounds;
}

}  // namespace kova::target
