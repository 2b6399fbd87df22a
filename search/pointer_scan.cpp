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

// A path still to follow, with the levels left to it: the holders of the
// pointers into the window below its last address, or, when ranged, those
// of entries [first, last) alone, the part of that window another worker
// handed over.
struct Task {
    Path path;
    unsigned remaining = 0;
    bool ranged = false;
    std::size_t first = 0;
    std::size_t last = 0;
    Address firstHolder = 0;  // where it starts, for the progress
    bool held = false;        // taken from the queue and not yet done with

    Address FirstHolder() const { return path.length > 0 ? path.at[1] : firstHolder; }
};

// The backward search of one worker, into its own store.
class Follower {
  public:
    Follower(const PointerMap& map, const PointerScanRequest& request, ChainStore& out,
             const std::atomic<bool>& stop)
        : map_(map), maxOffset_(request.maxOffset), out_(out), stop_(stop) {}

    // Follows the task's path back depth first. Whenever a worker waits
    // (give.Wanted()), the later half of the entries still to try at the
    // shallowest level with any left goes to give: that part holds the most
    // work, so handovers, each a lock and often a wakeup for the giver and
    // the taker, stay few. False once stopped or the store failed.
    template <typename Give>
    bool Follow(Task& task, Give& give) {
        taskLength_ = task.path.length;
        const auto [first, last] =
            task.ranged ? std::pair{task.first, task.last} : Window(task.path);
        return Expand(task.path, task.remaining, first, last, give);
    }

  private:
    // A level being tried: the next of its entries and the end of those
    // left to this worker.
    struct Frame {
        std::size_t next = 0;
        std::size_t last = 0;
        unsigned remaining = 0;
    };

    std::pair<std::size_t, std::size_t> Window(const Path& path) const {
        const Address address = path.at[path.length];
        const Address low = address >= maxOffset_ ? address - maxOffset_ : 0;
        return map_.ValuesIn(low, address);
    }

    // Every holder of a pointer among entries [first, last), those of the
    // window below path's last address, that may lead back to a static base
    // within `remaining` levels: a static one ends a chain, the others are
    // followed.
    template <typename Give>
    bool Expand(Path& path, unsigned remaining, std::size_t first, std::size_t last, Give& give) {
        const Address address = path.at[path.length];
        const std::span<const PointerMap::Entry> entries = map_.Entries();
        Frame& frame = frames_[path.length];
        frame = {first, last, remaining};
        // frame.last may shrink as a deeper level hands the rest over.
        for (; frame.next < frame.last; ++frame.next) {
            const PointerMap::Entry& entry = entries[frame.next];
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
            bool going = true;
            if (holder.module != nullptr) {
                going = Emit(path, holder);
            } else if (remaining > 1) {
                if (!give.Wanted() || Hand(path, give)) {
                    const auto [from, to] = Window(path);
                    going = Expand(path, remaining - 1, from, to, give);
                } else {
                    give.Put(Task{path, remaining - 1});
                }
            }
            --path.length;
            if (!going) {
                return false;
            }
        }
        return true;
    }

    // Hands the later half of the entries left, past the one being tried,
    // at the shallowest level of this task's path with any left to give;
    // false when no level has any, and path itself is to be handed over.
    template <typename Give>
    bool Hand(const Path& path, Give& give) {
        for (unsigned d = taskLength_; d < path.length; ++d) {
            Frame& frame = frames_[d];
            const std::size_t left = frame.last - frame.next - 1;
            if (left == 0) {
                continue;
            }
            const std::size_t mid = frame.next + 1 + left / 2;
            Task task{path, frame.remaining, true, mid, frame.last};
            task.path.length = d;
            task.firstHolder = map_.HolderOf(map_.Entries()[mid]).address;
            frame.last = mid;
            give.Put(task);
            return true;
        }
        return false;
    }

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
    std::array<Frame, kMaxPointerDepth + 1> frames_{};
    unsigned taskLength_ = 0;  // the length of the task's own path
};

// The paths the workers share, taken lowest first holder first. A worker
// follows the one it took depth first and puts a path back only while
// another waits for one, so the workers hand work over as they run out and
// take a lock only then; the search is over once none waits to be taken
// and no worker holds one.
class TaskQueue {
  public:
    void Put(const Task& task) {
        const std::lock_guard lock(mutex_);
        waiting_.push_back(task);
        waiting_.back().held = false;
        std::push_heap(waiting_.begin(), waiting_.end(), Later);
        count_.store(waiting_.size(), std::memory_order_relaxed);
        ready_.notify_one();
    }

    // Whether a path put back would be taken now.
    bool Wanted() const {
        return count_.load(std::memory_order_relaxed) < idle_.load(std::memory_order_relaxed);
    }

    // The next path into task, the one it held done with; false once the
    // search is over or stopped. Only a path taken counts as done: a worker
    // that starts late must not end the search while another still holds
    // the first path, which would leave that one to follow it alone.
    bool Take(Task& task, const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        if (std::exchange(task.held, false)) {
            --held_;
        }
        idle_.fetch_add(1, std::memory_order_relaxed);
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            if (!waiting_.empty()) {
                std::pop_heap(waiting_.begin(), waiting_.end(), Later);
                task = waiting_.back();
                task.held = true;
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
        queue.Put(Task{first, request.depth});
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
                if (task.path.length > 0 || task.ranged) {
                    following[k].store(task.FirstHolder(), std::memory_order_relaxed);
                }
                const bool going = follower.Follow(task, queue);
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
