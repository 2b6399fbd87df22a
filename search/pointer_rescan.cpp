#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "search/pointer_outcome.h"
#include "search/pointer_scan.h"
#include "search/pointer_workers.h"
#include "search/share_plan.h"
#include "search/share_watch.h"
#include "target/module_table.h"
#include "target/scoped_handle.h"

namespace kova::search {

namespace {

// Chains read together: each level of a batch is one scattered read, its
// addresses sorted and each read once, so the more chains a batch holds,
// the more of them share a read.
constexpr std::size_t kBatchChains = 64 * 1024;

struct Batch {
    unsigned depth;
    std::uint64_t from;
    std::size_t count;
};

// One worker's rescan of batches, into its own store.
class BatchReader {
  public:
    // Each module of previous is looked up here once, by name.
    BatchReader(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
                const target::ModuleTable& modules, const ChainStore& previous, Address target,
                ChainStore& out)
        : api_(api),
          process_(process),
          space_(space),
          previous_(previous),
          target_(target),
          out_(out) {
        for (const std::string& name : previous.ModuleNames()) {
            const target::Module* module = modules.Find(name);
            bases_.push_back(module != nullptr ? std::optional<Address>(module->base)
                                               : std::nullopt);
            numbers_.push_back(module != nullptr ? out.NumberModule(name) : 0);
        }
    }

    // False when the previous store could not be read or this one written.
    bool Read(const Batch& batch) {
        if (!previous_.ReadStored(batch.depth, batch.from, batch.count, chains_)) {
            return false;
        }
        // Where each chain stands; a chain whose module is gone or whose
        // pointer leads nowhere leaves the pending ones.
        at_.assign(chains_.size(), 0);
        pending_.clear();
        for (std::size_t i = 0; i < chains_.size(); ++i) {
            const std::optional<Address>& base = bases_.at(chains_[i].module);
            if (!base) {
                continue;
            }
            at_[i] = space_.Wrap(*base + chains_[i].offset);
            pending_.push_back(static_cast<std::uint32_t>(i));
        }
        const std::uint32_t width = space_.PointerBytes();
        for (unsigned level = 0; level < batch.depth && !pending_.empty(); ++level) {
            // Each address once, in order, so that neighbours share the
            // kernel's work; each chain keeps the piece of its address.
            SortPending();
            pieces_.clear();
            pieceOf_.resize(chains_.size());
            for (const Sorted& sorted : sorted_) {
                if (pieces_.empty() || pieces_.back().address != sorted.address) {
                    pieces_.push_back({sorted.address, width});
                }
                pieceOf_[sorted.chain] = static_cast<std::uint32_t>(pieces_.size() - 1);
            }
            bytes_.resize(pieces_.size() * width);
            whole_.assign(pieces_.size(), 0);
            api_.ReadScattered(process_, pieces_, bytes_, whole_);
            std::size_t kept = 0;
            for (const std::uint32_t i : pending_) {
                const std::uint32_t k = pieceOf_[i];
                if (whole_[k] == 0) {
                    continue;
                }
                Address pointer = 0;
                std::memcpy(&pointer, bytes_.data() + std::size_t{k} * width, width);
                // A pointer outside the application's addresses points at
                // nothing a process can map.
                if (pointer < space_.Lowest() || pointer > space_.Highest()) {
                    continue;
                }
                at_[i] = space_.Wrap(pointer + chains_[i].offsets[level]);
                pending_[kept++] = i;
            }
            pending_.resize(kept);
        }
        for (const std::uint32_t i : pending_) {
            if (at_[i] != target_) {
                continue;
            }
            ChainStore::Stored chain = chains_[i];
            chain.module = numbers_[chain.module];
            if (!out_.AddStored(batch.depth, chain)) {
                return false;
            }
        }
        return true;
    }

  private:
    struct Sorted {
        Address address;
        std::uint32_t chain;
    };

    // The pending chains by the address each stands at: a radix sort of 11
    // bits a pass over the addresses less the least, whose spread is
    // mostly that of a few regions.
    void SortPending() {
        constexpr unsigned kDigitBits = 11;
        constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
        sorted_.clear();
        Address least = ~Address{0};
        Address most = 0;
        for (const std::uint32_t i : pending_) {
            sorted_.push_back({at_[i], i});
            least = std::min(least, at_[i]);
            most = std::max(most, at_[i]);
        }
        const auto bits = static_cast<unsigned>(std::bit_width(most - least));
        scratch_.resize(sorted_.size());
        for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
            count_.assign(kDigits, 0);
            for (const Sorted& s : sorted_) {
                ++count_[((s.address - least) >> shift) & (kDigits - 1)];
            }
            std::uint32_t sum = 0;
            for (std::uint32_t& c : count_) {
                sum += std::exchange(c, sum);
            }
            for (const Sorted& s : sorted_) {
                scratch_[count_[((s.address - least) >> shift) & (kDigits - 1)]++] = s;
            }
            sorted_.swap(scratch_);
        }
    }

    target::ProcessApi& api_;
    const target::HANDLE process_;
    const AddressSpace space_;
    const ChainStore& previous_;
    const Address target_;
    ChainStore& out_;
    // By the previous store's module numbers: where each module lies now,
    // and its number in out.
    std::vector<std::optional<Address>> bases_;
    std::vector<std::uint32_t> numbers_;
    // Kept from batch to batch, so a worker allocates once.
    std::vector<ChainStore::Stored> chains_;
    std::vector<Address> at_;
    std::vector<std::uint32_t> pending_;
    std::vector<Sorted> sorted_;
    std::vector<Sorted> scratch_;
    std::vector<std::uint32_t> pieceOf_;
    std::vector<std::uint32_t> count_;
    std::vector<target::ReadPiece> pieces_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> whole_;
};

}  // namespace

PointerScanResult PointerRescan(target::ProcessApi& api, ProcessId targetPid,
                                const AddressSpace& space, const ChainStore& previous,
                                Address target, const PointerScanControl& control,
                                const StoreSettings& storeSettings) {
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    const target::ModuleTable modules = target::ModuleTable::Read(api, process.get(), space);
    std::vector<Batch> batches;
    for (unsigned depth = 1; depth <= kMaxPointerDepth; ++depth) {
        const std::uint64_t count = previous.CountOfDepth(depth);
        for (std::uint64_t from = 0; from < count; from += kBatchChains) {
            batches.push_back(
                {depth, from,
                 static_cast<std::size_t>(std::min<std::uint64_t>(kBatchChains, count - from))});
        }
    }
    const unsigned workers = static_cast<unsigned>(std::clamp<std::size_t>(
        WorkerCount(control.scan.workers), 1, std::max<std::size_t>(1, batches.size())));
    // Every store numbers the modules alike: a chain whose module is not
    // among these is not kept.
    std::vector<std::string> names;
    for (const target::Module& module : modules.Modules()) {
        names.push_back(module.name);
    }
    std::vector<ChainStore> stores;
    for (unsigned k = 0; k < workers; ++k) {
        stores.emplace_back(StoreShare(storeSettings, workers));
        stores.back().NameModules(names);
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> nextBatch{0};
    std::atomic<std::uint64_t> read{0};
    AscendingProgress progress(control.scan.progress, 0);
    RunWorkers(
        workers,
        [&](unsigned k) {
            BatchReader reader(api, process.get(), space, modules, previous, target, stores[k]);
            for (;;) {
                const std::size_t b = nextBatch.fetch_add(1, std::memory_order_relaxed);
                if (b >= batches.size() || stop.load(std::memory_order_relaxed)) {
                    break;
                }
                if (!reader.Read(batches[b])) {
                    failed.store(true);
                    stop.store(true);
                    break;
                }
                read.fetch_add(batches[b].count, std::memory_order_relaxed);
            }
        },
        [&] {
            if (control.poll) {
                control.poll();
            }
            if (control.cancel != nullptr && control.cancel->load()) {
                stop.store(true);
            }
            progress.Tell(read.load(std::memory_order_relaxed));
        });
    if (!failed.load() && control.cancel != nullptr && control.cancel->load()) {
        return {PointerScanResult::Outcome::Cancelled, std::nullopt};
    }
    ChainStore chains(storeSettings);
    chains.NameModules(names);
    bool storeFailed = failed.load();
    for (unsigned k = 0; k < workers && !storeFailed; ++k) {
        storeFailed = !chains.Append(std::move(stores[k]));
    }
    storeFailed = storeFailed || !chains.whole();
    return Finish(api, targetPid, space, storeFailed, std::move(chains));
}

}  // namespace kova::search
