#include "search/pointer_scan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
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

    // Follows path back depth first with `remaining` levels left, handing
    // a longer path to give instead whenever it wants one (an idle worker
    // waits).
    template <typename Give>
    bool Follow(Path& path, unsigned remaining, Give& give) {
        return Expand(path, remaining, [&](Path& longer) {
            if (remaining <= 1) {
                return true;
            }
            if (give.Wanted()) {
                give.Put(longer, remaining - 1);
                return true;
            }
            return Follow(longer, remaining - 1, give);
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

    Address FirstHolder() const { return path.length > 0 ? path.at[1] : 0; }
};

// The paths the workers share, taken lowest first holder first. A worker
// follows the one it took depth first and puts a path back only while
// another waits for one, so the workers hand work over as they run out and
// take a lock only then; the search is over once none waits to be taken
// and no worker holds one.
class TaskQueue {
  public:
    void Put(const Path& path, unsigned remaining) {
        const std::lock_guard lock(mutex_);
        waiting_.push_back({path, remaining});
        std::push_heap(waiting_.begin(), waiting_.end(), Later);
        count_.store(waiting_.size(), std::memory_order_relaxed);
        ready_.notify_one();
    }

    // Whether a path put back would be taken now.
    bool Wanted() const {
        return count_.load(std::memory_order_relaxed) < idle_.load(std::memory_order_relaxed);
    }

    // The next path into task; false once the search is over or stopped.
    bool Take(Task& task, const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        if (held_ > 0) {
            --held_;  // the path this worker held is done with
        }
        idle_.fetch_add(1, std::memory_order_relaxed);
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            if (!waiting_.empty()) {
                std::pop_heap(waiting_.begin(), waiting_.end(), Later);
                task = waiting_.back();
                waiting_.pop_back();
                count_.store(waiting_.size(), std::memory_order_relaxed);
                ++held_;
                idle_.fetch_sub(1, std::memory_order_relaxed);
                return true;
            }
            if (held_ == 0) {
                break;
            }
            // Woken by a path put back or the search's end; the stop flag
            // is looked at now and then.
            ready_.wait_for(lock, std::chrono::milliseconds(20));
        }
        ready_.notify_all();
        return false;
    }

    Address LowestFirstHolder() {
        const std::lock_guard lock(mutex_);
        return waiting_.empty() ? ~Address{0} : waiting_.front().FirstHolder();
    }

  private:
    static bool Later(const Task& a, const Task& b) { return a.FirstHolder() > b.FirstHolder(); }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Task> waiting_;  // a heap, lowest first holder on top
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> idle_{0};
    std::size_t held_ = 0;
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
    // Polled first, so that what the poll does to the cancel flag counts now.
    const auto cancelled = [&] {
        if (control.poll) {
            control.poll();
        }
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
    // Each worker's store holds its part of the memory limit, so the scan
    // holds no more however many workers it runs.
    std::vector<ChainStore> stores;
    for (unsigned k = 0; k < workers; ++k) {
        stores.emplace_back(StoreShare(storeSettings, workers));
        stores.back().NameModules(names);
    }

    // The search starts on the workers from the target alone.
    TaskQueue queue;
    {
        Path first;
        first.at[0] = request.target;
        queue.Put(first, request.depth);
    }
    std::vector<std::atomic<Address>> following(workers);
    for (auto& f : following) {
        f.store(~Address{0});
    }
    AscendingProgress progress(control.scan.progress, 0);
    std::atomic<bool> storeFailed{false};
    RunWorkers(
        workers,
        [&](unsigned k) {
            Follower follower(map, request, stores[k], stop);
            Task task;
            while (queue.Take(task, stop)) {
                if (task.path.length > 0) {
                    following[k].store(task.path.at[1], std::memory_order_relaxed);
                }
                const bool going = follower.Follow(task.path, task.remaining, queue);
                following[k].store(~Address{0}, std::memory_order_relaxed);
                if (!going) {
                    if (!stop.load()) {
                        storeFailed.store(true);
                        stop.store(true);
                    }
                    break;
                }
            }
        },
        [&] {
            if (cancelled()) {
                return;
            }
            Address lowest = queue.LowestFirstHolder();
            for (const auto& f : following) {
                lowest = std::min(lowest, f.load(std::memory_order_relaxed));
            }
            if (lowest != ~Address{0}) {
                progress.Tell(lowest);
            }
        });
    bool failed = storeFailed.load();
    if (!failed && cancelled()) {
        return {PointerScanResult::Outcome::Cancelled, std::nullopt};
    }
    // One store of the whole limit takes the workers' in turn.
    ChainStore chains(storeSettings);
    chains.NameModules(names);
    for (unsigned k = 0; k < workers && !failed; ++k) {
        failed = !chains.Append(std::move(stores[k]));
    }
    failed = failed || !chains.whole();
    return Finish(api, targetPid, space, failed, std::move(chains));
}

}  // namespace kova::search
