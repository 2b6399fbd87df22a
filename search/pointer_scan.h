// The pointer scan: the paths of pointers from a module's memory to a value
// that moves, which name it again after the program moved it or started
// anew, and the rescan that keeps the paths still leading to it.
//
// A scan builds a map of the target's pointers: every value of the view's
// pointer width (8 bytes in the 64-bit view, 4 in the 32-bit one), aligned
// to that width, in the readable and writable memory and in the modules'
// images, that lies in a readable region. A chain begins at a static base,
// a place inside a module (target/module_table.h) that ModuleRelative can
// name, and ends at the target address: going back from the target, each
// level takes every holder of a pointer to an address from the level's
// address minus the largest offset up to the address itself. A chain ends
// at the first static holder met; none passes an address twice (the
// target's among them). As an address expression a chain of depth 3 reads
// `[[[game+2040]+18]+8]+40`.
//
// The scan and the rescan run on the scan engine's workers without
// stopping the target, tell their progress on the calling thread, stop
// when told to, and keep every chain they find in a ChainStore, in memory
// up to the store's limit and in unlinked temporary files past it (the
// number store's files and settings).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_expression.h"
#include "core/address_space.h"
#include "search/number_store.h"
#include "search/scan_settings.h"
#include "target/process_api.h"

namespace kova::search {

// The bounds a user may ask for.
inline constexpr unsigned kMaxPointerDepth = 8;
inline constexpr std::uint32_t kMaxPointerOffset = 0x10000;

// Any number of chains, grouped by depth so that they read back shortest
// first. Used by one thread at a time, except that any number may read one
// (size, First, ReadDepth) while none adds to it.
class ChainStore {
  public:
    explicit ChainStore(const StoreSettings& settings);
    ~ChainStore();
    ChainStore(ChainStore&&) noexcept;
    ChainStore& operator=(ChainStore&&) noexcept;

    // Adds a chain: base is module+offset (levels empty), offsets the
    // offset added after each pointer, 1 to kMaxPointerDepth of them, each
    // at most kMaxPointerOffset. False, once and for good, when it could
    // not be written (the disk is full, the folder takes no file, the disk
    // lacks room for what the store moves to it): the store is no longer
    // whole; what it held before stays readable.
    bool Add(const AddressExpression& base, std::span<const std::uint32_t> offsets);
    // Puts later's chains among these, as Add would, and leaves later empty.
    bool Append(ChainStore&& later);
    // Numbers the modules so named in this order before any chain is added:
    // stores given the same names append without renumbering the chains
    // they moved to their files.
    void NameModules(std::span<const std::string> names);

    // A chain as the store holds it: its module by number (ModuleNames), the
    // base's offset in it, and its offsets, as many as its depth.
    struct Stored {
        std::uint32_t module = 0;
        std::uint64_t offset = 0;
        std::array<std::uint32_t, kMaxPointerDepth> offsets{};
    };
    // The number of a module's name, numbered now when new.
    std::uint32_t NumberModule(const std::string& name);
    // The names of the modules, by number.
    const std::vector<std::string>& ModuleNames() const;
    // Adds a chain of depth offsets whose module is numbered as here, as
    // Add would.
    bool AddStored(unsigned depth, const Stored& chain);
    // Chains of one depth as ReadDepth reads them, without their names.
    bool ReadStored(unsigned depth, std::uint64_t from, std::size_t count,
                    std::vector<Stored>& out) const;

    std::uint64_t size() const;
    bool whole() const;
    // Chains of one depth.
    std::uint64_t CountOfDepth(unsigned depth) const;

    // The first count chains, shortest first, each as its address
    // expression; fewer when a read fails.
    std::vector<AddressExpression> First(std::size_t count) const;
    // Chains of one depth from index `from` of that depth on, at most count,
    // into out (cleared first); false when a read fails.
    bool ReadDepth(unsigned depth, std::uint64_t from, std::size_t count,
                   std::vector<AddressExpression>& out) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct PointerScanRequest {
    Address target = 0;
    unsigned depth = 5;                // 1 to kMaxPointerDepth
    std::uint32_t maxOffset = 0x1000;  // 0 to kMaxPointerOffset
};

// What a scan or a rescan came to. Cancelled and every failure give no
// store: the caller's list stays as it was.
struct PointerScanResult {
    enum class Outcome {
        Done,
        NotOpened,       // the target did not open; nothing was read
        NotEnoughSpace,  // the store's folder lacked room, before or midway
        TargetGone,      // the target ended while the scan ran
        Cancelled,       // told to stop
    };
    Outcome outcome = Outcome::NotOpened;
    std::optional<ChainStore> chains;
};

// Told where a scan is, on the calling thread, every few hundredths of a
// second: while it maps, the lowest address not yet mapped; while it
// searches, the address of the first level's holder being followed.
// Setting *cancel (when not null) stops the scan at its next step.
// poll (when set) is called on the calling thread every few hundredths of a
// second while the scan or rescan runs, whatever its progress: a window
// hears its keys during a step whose progress does not move.
struct PointerScanControl {
    ScanSettings scan;  // workers and progress (Progress, progress.h)
    const std::atomic<bool>* cancel = nullptr;
    std::function<void()> poll{};
};

// Every chain to request.target in the process, in the view's space.
PointerScanResult PointerScan(target::ProcessApi& api, ProcessId targetPid,
                              const AddressSpace& space, const PointerScanRequest& request,
                              const PointerScanControl& control,
                              const StoreSettings& storeSettings);

// The chains of previous that lead to target in the process now: each
// chain's module found again by name, each level of every chain read in
// batches (one scattered read a level of a batch), the batches shared
// between the workers. Progress tells the share of chains done as an
// address: the count of chains read so far.
PointerScanResult PointerRescan(target::ProcessApi& api, ProcessId targetPid,
                                const AddressSpace& space, const ChainStore& previous,
                                Address target, const PointerScanControl& control,
                                const StoreSettings& storeSettings);

}  // namespace kova::search
