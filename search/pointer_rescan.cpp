#include <algorithm>
#include <atomic>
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

// Chains read together: each level of a batch is one scattered read.
constexpr std::size_t kBatchChains = 16 * 1024;

struct Batch {
    unsigned depth;
    std::uint64_t from;
    std::size_t count;
};

// One worker's rescan of batches, into its own store.
class BatchReader {
  public:
    BatchReader(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
                const target::ModuleTable& modules, Address target, ChainStore& out)
        : api_(api),
          process_(process),
          space_(space),
          modules_(modules),
          target_(target),
          out_(out) {}

    // False when the previous store could not be read or this one written.
    bool Read(const ChainStore& previous, const Batch& batch) {
        if (!previous.ReadDepth(batch.depth, batch.from, batch.count, chains_)) {
            return false;
        }
        // Where each chain stands; a chain whose module is gone or whose
        // pointer leads nowhere leaves the pending ones.
        at_.clear();
        pending_.clear();
        for (std::size_t i = 0; i < chains_.size(); ++i) {
            const target::Module* module = modules_.Find(chains_[i].module);
            at_.push_back(0);
            if (module == nullptr) {
                continue;
            }
            at_[i] = space_.Wrap(module->base + static_cast<Address>(chains_[i].offset));
            pending_.push_back(i);
        }
        const std::uint32_t width = space_.PointerBytes();
        for (unsigned level = 0; level < batch.depth && !pending_.empty(); ++level) {
            // Each address once, in order, so that neighbours share the
            // kernel's work.
            addresses_.clear();
            for (const std::size_t i : pending_) {
                addresses_.push_back(at_[i]);
            }
            std::sort(addresses_.begin(), addresses_.end());
            addresses_.erase(std::unique(addresses_.begin(), addresses_.end()), addresses_.end());
            pieces_.clear();
            for (const Address address : addresses_) {
                pieces_.push_back({address, width});
            }
            bytes_.resize(pieces_.size() * width);
            whole_.assign(pieces_.size(), 0);
            api_.ReadScattered(process_, pieces_, bytes_, whole_);
            std::size_t kept = 0;
            for (const std::size_t i : pending_) {
                const auto k = static_cast<std::size_t>(
                    std::lower_bound(addresses_.begin(), addresses_.end(), at_[i]) -
                    addresses_.begin());
                if (whole_[k] == 0) {
                    continue;
                }
                Address pointer = 0;
                std::memcpy(&pointer, bytes_.data() + k * width, width);
                // A pointer outside the application's addresses points at
                // nothing a process can map.
                if (pointer < space_.Lowest() || pointer > space_.Highest()) {
                    continue;
                }
                at_[i] = space_.Wrap(pointer + static_cast<Address>(chains_[i].levels[level]));
                pending_[kept++] = i;
            }
            pending_.resize(kept);
        }
        for (const std::size_t i : pending_) {
            if (at_[i] != target_) {
                continue;
            }
            AddressExpression& chain = chains_[i];
            offsets_.clear();
            for (const std::int64_t level : chain.levels) {
                offsets_.push_back(static_cast<std::uint32_t>(level));
            }
            chain.levels.clear();
            if (!out_.Add(chain, offsets_)) {
                return false;
            }
        }
        return true;
    }

  private:
    target::ProcessApi& api_;
    const target::HANDLE process_;
    const AddressSpace space_;
    const target::ModuleTable& modules_;
    const Address target_;
    ChainStore& out_;
    // Kept from batch to batch, so a worker allocates once.
    std::vector<AddressExpression> chains_;
    std::vector<Address> at_;
    std::vector<std::size_t> pending_;
    std::vector<Address> addresses_;
    std::vector<target::ReadPiece> pieces_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> whole_;
    std::vector<std::uint32_t> offsets_;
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
            BatchReader reader(api, process.get(), space, modules, target, stores[k]);
            for (;;) {
                const std::size_t b = nextBatch.fetch_add(1, std::memory_order_relaxed);
                if (b >= batches.size() || stop.load(std::memory_order_relaxed)) {
                    break;
                }
                if (!reader.Read(previous, batches[b])) {
                    failed.store(true);
                    stop.store(true);
                    break;
                }
                read.fetch_add(batches[b].count, std::memory_order_relaxed);
            }
        },
        [&] {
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
