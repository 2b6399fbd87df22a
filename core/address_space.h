// Addresses of a target, and the address space a view of it names.
//
// An address is one 64-bit number everywhere. How wide the space is that a
// view names, how many digits its addresses are written with, where address
// arithmetic wraps and where the application's addresses begin and end are
// properties of the view, held in one AddressSpace and passed to whatever
// writes, reads or wraps an address:
//
//   the 32-bit view: 2^32 bytes, eight digits, arithmetic modulo 2^32;
//   the 64-bit view: 2^48 bytes (the user space of x86-64 and AArch64 with
//                    four-level page tables), twelve digits, modulo 2^48.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

using Address = std::uint64_t;

// The unit of protection, of the searches' chunks and of the transfers.
inline constexpr std::uint32_t kPageSize = 0x1000;

// The page holding address.
constexpr Address PageOf(Address address) {
    return address & ~Address{kPageSize - 1};
}

// The two views of a target's memory.
enum class ViewWidth { Bits32, Bits64 };

// Bits of an address of a view of the given width: 32 or 48.
constexpr int BitsOf(ViewWidth width) {
    return width == ViewWidth::Bits32 ? 32 : 48;
}

// One past the last address of a view of the given width.
constexpr Address SpaceEnd(ViewWidth width) {
    return Address{1} << BitsOf(width);
}

// The lowest and the highest address an application can use.
struct AddressBounds {
    Address lowest = 0;
    Address highest = 0;

    bool operator==(const AddressBounds&) const = default;
};

// A range of addresses, both ends included. last may lie below first: the
// searches then cover nothing, while the transfers run on round the end of
// the space.
struct AddressRange {
    Address first = 0;
    Address last = 0;

    bool operator==(const AddressRange&) const = default;
};

class AddressSpace {
  public:
    // The bounds are those of this width; they are kept as given.
    constexpr AddressSpace(ViewWidth width, AddressBounds bounds)
        : width_(width), bounds_(bounds) {}

    constexpr ViewWidth Width() const { return width_; }
    // 32 or 48.
    constexpr int Bits() const { return BitsOf(width_); }
    // Hex digits of an address, a size or a range end: 8 or 12.
    constexpr int Digits() const { return Bits() / 4; }
    // One past the last address: arithmetic that reaches it has left the space.
    constexpr Address End() const { return SpaceEnd(width_); }
    // Address arithmetic of the view: modulo End().
    constexpr Address Wrap(Address address) const { return address & (End() - 1); }
    // Bytes of a pointer of a process the view shows: 4 for a 32-bit one,
    // 8 for a 64-bit one, each little-endian.
    constexpr std::uint32_t PointerBytes() const { return width_ == ViewWidth::Bits32 ? 4 : 8; }
    // Whether the view can name the address.
    constexpr bool Names(Address address) const { return address < End(); }

    // MinAppAddress and MaxAppAddress of the view.
    constexpr Address Lowest() const { return bounds_.lowest; }
    constexpr Address Highest() const { return bounds_.highest; }
    constexpr AddressBounds Bounds() const { return bounds_; }

    // The 256 KiB blocks a page of the high scroll bar moves: 16 (4 MiB) in
    // the 32-bit view, 16384 (4 GiB, the whole 32-bit view) in the 64-bit one.
    constexpr int HighBarPageBlocks() const { return width_ == ViewWidth::Bits32 ? 16 : 16384; }

    // Whether the Jump list names each region as the system does ("[heap]",
    // a file's path): the 32-bit view shows the range alone.
    constexpr bool NamesRegions() const { return width_ == ViewWidth::Bits64; }

    // Whether a scan ends at a page whose region the target cannot describe.
    // At or below the highest application address that means the target has
    // gone, and nothing more can be read. Above it only a 64-bit process's
    // pages at the top of the 32-bit space can still be there, and those are
    // tried page by page; nothing is mapped any higher, so a scan ends there
    // too rather than stepping through the rest of a 64-bit space.
    constexpr bool UndescribedPageEndsScan(Address page) const {
        return page <= Highest() || page >= SpaceEnd(ViewWidth::Bits32);
    }

    // Every application address of the view, MinAppAddress to MaxAppAddress.
    constexpr AddressRange Application() const;

    // The address in the view's digits, leading zeros included.
    std::string Hex(Address address) const;
    // A typed address: hex digits only (leading zeros allowed), naming a
    // value the view can name; none for any other text.
    std::optional<Address> ParseStrict(std::string_view text) const;
    // ParseStrict, or fallback.
    Address Parse(std::string_view text, Address fallback) const;

    constexpr bool operator==(const AddressSpace&) const = default;

  private:
    ViewWidth width_;
    AddressBounds bounds_;
};

constexpr AddressRange AddressSpace::Application() const {
    return {bounds_.lowest, bounds_.highest};
}

// The two views on one system, their bounds read once at start-up.
struct ViewSpaces {
    AddressSpace narrow{ViewWidth::Bits32, {}};
    AddressSpace wide{ViewWidth::Bits64, {}};

    constexpr const AddressSpace& Of(ViewWidth width) const {
        return width == ViewWidth::Bits32 ? narrow : wide;
    }
};

}  // namespace kova
