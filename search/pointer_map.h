// The pointer scan's map of a target: every pointer-width word of the
// memory a chain may pass through whose value lies in a readable region,
// sorted by value, so that the holders of the pointers to a window of
// addresses are one binary search away.
//
// A holder is kept as its slot, its ordinal among the aligned words the map
// scanned; a small table of the scanned regions with their first slots turns
// slots into addresses. An entry takes 12 bytes: the value's 48 bits, a
// label of 4 bits (the fewest pointers from a static base to the holder,
// Label) and a slot of 44 bits, enough for 128 TiB of 8-byte words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "target/module_table.h"
#include "target/process_api.h"

namespace kova::search {

class PointerMap {
  public:
    struct Entry {
        std::uint32_t low = 0;   // the value's low 32 bits
        std::uint32_t high = 0;  // value bits 32-47, label, slot bits 32-43
        std::uint32_t slot = 0;  // the slot's low 32 bits

        Address Value() const { return low | (Address{high & 0xFFFFu} << 32); }
        unsigned Label() const { return (high >> 16) & 0xFu; }
        std::uint64_t Slot() const { return slot | (std::uint64_t{high >> 20} << 32); }
        void SetLabel(unsigned label) { high = (high & ~(0xFu << 16)) | (label << 16); }
    };
    static_assert(sizeof(Entry) == 12);

    // The label of a holder no static base reaches within the levels
    // labelled.
    static constexpr unsigned kFar = 15;

    // A scanned region: where its words lie and the slot of the first one;
    // module is the module that names its places as a static base, or null.
    struct Holders {
        Address start = 0;
        Address end = 0;
        std::uint64_t firstSlot = 0;
        const target::Module* module = nullptr;
    };

    // Where a holder lies and whether it is a static base.
    struct Holder {
        Address address = 0;
        const target::Module* module = nullptr;
    };

    // How a step runs: its workers, the bytes of a read, the flag that stops
    // it (set by watch or anyone), and what the calling thread does every
    // few hundredths of a second meanwhile, told the lowest address not yet
    // mapped while the map is read.
    struct Run {
        unsigned workers = 1;
        std::uint32_t readSpan = 256 * 1024;
        std::atomic<bool>* stop = nullptr;
        std::function<void(Address lowest)> watch;
    };

    PointerMap() = default;
    ~PointerMap();
    PointerMap(PointerMap&&) noexcept;
    PointerMap& operator=(PointerMap&&) noexcept;

    // Reads the map of a target opened in space: the words of its readable
    // and writable regions and of every readable region of a module, whose
    // value lies in a region readable when the walk at the start saw it.
    // Holders of a module ModuleRelative names are static bases, labelled 0
    // from here on, the others kFar. The entries are bucketed by their
    // value's place among the readable bytes as they are read, and each
    // bucket sorted on its own. False when stopped.
    bool Read(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
              const target::ModuleTable& modules, const Run& run);

    // Labels every entry with the fewest pointers from a static base to its
    // holder, up to levels (kFar past them): 0 for a static holder, k + 1
    // for one that lies from the value of a pointer labelled k up to
    // maxOffset past it. False when stopped.
    bool Label(unsigned levels, std::uint32_t maxOffset, const Run& run);

    std::span<const Entry> Entries() const { return {entries_, count_}; }
    // The entries whose value lies in [low, high], as indices.
    std::pair<std::size_t, std::size_t> ValuesIn(Address low, Address high) const;
    Holder HolderOf(const Entry& entry) const;
    const std::vector<Holders>& Scanned() const { return holders_; }

  private:
    void Release();

    std::uint32_t width_ = 8;
    std::vector<Holders> holders_;  // by address, and so by first slot
    std::uint64_t slots_ = 0;
    Entry* entries_ = nullptr;  // mapped, count_ of them
    std::size_t count_ = 0;
    std::size_t mappedBytes_ = 0;
    unsigned workers_ = 1;   // of the last read, which give the map back
    bool labelled_ = false;  // labels beyond the static holders' are set
};

}  // namespace kova::search
