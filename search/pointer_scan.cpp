#include "search/pointer_scan.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "search/pointer_map.h"
#include "search/pointer_outcome.h"
#include "search/pointer_workers.h"
#include "search/share_plan.h"
#include "search/share_watch.h"
#include "target/module_table.h"
#include "target/scoped_handle.h"

namespace kova::search {

namespace {

// Tasks the search aims at for each worker, so that one worker's long task
// does not leave the others idle at the end.
constexpr std::size_t kTasksPerWorker = 256;
// How many holders a worker follows between two looks at the stop flag.
constexpr std::size_t kStepsBetweenLooks = 4096;

// A part of a chain found going back from the target: the holders from the
// first level on, and the offset each level adds.
struct Path {
    std::array<Address, kMaxPointerDepth + 1> at{};  // at[0]: the target
    std::array<std::uint32_t, kMaxPointerDepth> offsets{};
    unsigned length = 0;  // holders on it
};

// The backward search of one worker, into its own store.
class Follower {
  public:
    Follower(const PointerMap& map, const PointerScanRequest& request, ChainStore& out,
             const std::atomic<bool>& stop)
        : map_(map), maxOffset_(request.maxOffset), out_(out), stop_(stop) {}

    // Every holder of a pointer into the window below path's last address
    // that may lead back to a static base within `remaining` levels: a
    // static one ends a chain, the others go to next (more when it is set,
    // else followed here depth first). False once stopped or the store
    // failed.
    template <typename Next>
    bool Expand(Path& path, unsigned remaining, Next&& next) {
        const Address address = path.at[path.length];
        const Address low = address >= maxOffset_ ? address - maxOffset_ : 0;
        const auto [first, last] = map_.ValuesIn(low, address);
        const std::span<const PointerMap::Entry> entries = map_.Entries();
        for (std::size_t i = first; i < last; ++i) {
            const PointerMap::Entry& entry = entries[i];
            // No static base lies close enough behind this one.
            if (entry.Label() + 1 > remaining) {
                continue;
            }
            if (++steps_ % kStepsBetweenLooks == 0 && stop_.load(std::memory_order_relaxed)) {
                return false;
            }
            const PointerMap::Holder holder = map_.HolderOf(entry);
            if (std::find(path.at.begin(), path.at.begin() + path.length + 1, holder.address) !=
                path.at.begin() + path.length + 1) {
                continue;
            }
            path.offsets[path.length] = static_cast<std::uint32_t>(address - entry.Value());
            path.at[++path.length] = holder.address;
            const bool going = holder.module != nullptr ? Emit(path, holder) : next(path);
            --path.length;
            if (!going) {
                return false;
            }
        }
        return true;
    }

    // Follows path back depth first with `remaining` levels left.
    bool Follow(Path& path, unsigned remaining) {
        return Expand(path, remaining, [&](Path& longer) {
            return remaining <= 1 || Follow(longer, remaining - 1);
        });
    }

  private:
    bool Emit(const Path& path, const PointerMap::Holder& holder) {
        base_.module = holder.module->name;
        base_.offset = static_cast<std::int64_t>(holder.address - holder.module->base);
        std::array<std::uint32_t, kMaxPointerDepth> offsets{};
        for (unsigned k = 0; k < path.length; ++k) {
            offsets[k] = path.offsets[path.length - 1 - k];
        }
        return out_.Add(base_, std::span(offsets).first(path.length));
    }

    const PointerMap& map_;
    const std::uint32_t maxOffset_;
    ChainStore& out_;
    const std::atomic<bool>& stop_;
    AddressExpression base_;
    std::size_t steps_ = 0;
};

// A path still to follow, with the levels left to it.
struct Task {
    Path path;
    unsigned remaining = 0;
};

}  // namespace

PointerScanResult PointerScan(target::ProcessApi& api, ProcessId targetPid,
                              const AddressSpace& space, const PointerScanRequest& request,
                              const PointerScanControl& control,
                              const StoreSettings& storeSettings) {
    if (request.depth < 1 || request.depth > kMaxPointerDepth ||
        request.maxOffset > kMaxPointerOffset) {
        throw std::invalid_argument("pointer scan depth or offset out of bounds");
    }
    const target::ScopedHandle process =
        target::OpenTarget(api, target::kAccessRead, targetPid, space);
    if (!process) {
        return {};
    }
    const unsigned workers = std::max(1u, WorkerCount(control.scan.workers));
    std::atomic<bool> stop{false};
    const auto cancelled = [&] {
        if (control.cancel != nullptr && control.cancel->load()) {
            stop.store(true);
        }
        return stop.load();
    };

    const target::ModuleTable modules = target::ModuleTable::Read(api, process.get(), space);
    PointerMap map;
    {
        AscendingProgress progress(control.scan.progress, space.Lowest());
        const PointerMap::Run run{workers, control.scan.readSpan, &stop, [&](Address lowest) {
                                      if (!cancelled() && lowest != ~Address{0}) {
                                          progress.Tell(lowest);
                                      }
                                  }};
        if (!map.Read(api, process.get(), space, modules, run) ||
            !map.Label(request.depth - 1, request.maxOffset, run)) {
            return {PointerScanResult::Outcome::Cancelled, std::nullopt};
        }
    }

    std::vector<std::string> names;
    for (const target::Module& module : modules.Modules()) {
        names.push_back(module.name);
    }
    std::vector<ChainStore> stores;
    for (unsigned k = 0; k < workers; ++k) {
        stores.emplace_back(storeSettings);
        stores.back().NameModules(names);
    }

    // The first levels breadth first, into enough tasks for every worker;
    // the chains they end are the first store's.
    std::vector<Task> tasks;
    {
        Task first;
        first.path.at[0] = request.target;
        first.remaining = request.depth;
        tasks.push_back(first);
    }
    Follower here(map, request, stores[0], stop);
    bool failed = false;
    for (unsigned level = 0; level + 1 < request.depth && !failed &&
                             tasks.size() < kTasksPerWorker * workers && !tasks.empty();
         ++level) {
        std::vector<Task> next;
        for (Task& task : tasks) {
            if (cancelled()) {
                return {PointerScanResult::Outcome::Cancelled, std::nullopt};
            }
            if (!here.Expand(task.path, task.remaining, [&](Path& longer) {
                    next.push_back({longer, task.remaining - 1});
                    return true;
                })) {
                failed = true;
                break;
            }
        }
        tasks = std::move(next);
    }
    if (!failed && request.depth == 1) {
        // One level: the first expansion ends every chain.
        failed = !here.Expand(tasks.front().path, 1, [](Path&) { return true; });
        tasks.clear();
    }
    // Followed in the order of their first holders, which the progress tells.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.path.at[1] < b.path.at[1]; });

    if (!failed) {
        std::atomic<std::size_t> nextTask{0};
        std::vector<std::atomic<Address>> following(workers);
        for (auto& f : following) {
            f.store(0);
        }
        AscendingProgress progress(control.scan.progress, tasks.empty() ? 0 : tasks[0].path.at[1]);
        std::atomic<bool> storeFailed{false};
        RunWorkers(
            workers,
            [&](unsigned k) {
                Follower follower(map, request, stores[k], stop);
                for (;;) {
                    const std::size_t t = nextTask.fetch_add(1, std::memory_order_relaxed);
                    if (t >= tasks.size() || stop.load(std::memory_order_relaxed)) {
                        break;
                    }
                    Task& task = tasks[t];
                    following[k].store(task.path.at[1], std::memory_order_relaxed);
                    if (!follower.Follow(task.path, task.remaining)) {
                        if (!stop.load()) {
                            storeFailed.store(true);
                            stop.store(true);
                        }
                        break;
                    }
                }
                following[k].store(~Address{0}, std::memory_order_relaxed);
            },
            [&] {
                if (cancelled()) {
                    return;
                }
                const std::size_t t = nextTask.load(std::memory_order_relaxed);
                Address lowest = t < tasks.size() ? tasks[t].path.at[1] : ~Address{0};
                for (const auto& f : following) {
                    lowest = std::min(lowest, f.load(std::memory_order_relaxed));
                }
                if (lowest != ~Address{0}) {
                    progress.Tell(lowest);
                }
            });
        failed = storeFailed.load();
    }
    if (!failed && cancelled()) {
        return {PointerScanResult::Outcome::Cancelled, std::nullopt};
    }
    ChainStore chains = std::move(stores[0]);
    for (unsigned k = 1; k < workers && !failed; ++k) {
        failed = !chains.Append(std::move(stores[k]));
    }
    failed = failed || !chains.whole();
    return Finish(api, targetPid, space, failed, std::move(chains));
}

}  // namespace kova::search
