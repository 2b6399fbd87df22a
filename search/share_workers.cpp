/*
 * Runs one thread for each share and keeps what each came to. A worker reports through its
 * Control, then counts its end under the mutex, which wakes WaitForAnEnd; Outcomes may be asked at
 * any time and trusts only shares marked done. Destruction cancels every share before joining, so
 * it waits no longer than the scans take to notice.
 */
#include "search/share_workers.h"

namespace kova::search {

ShareWorkers::ShareWorkers(std::span<const Share> shares, std::size_t wanted, Job job)
    : shares_(shares.begin(), shares.end()), job_(std::move(job)) {
    for (const Share& share : shares_) {
        controls_.push_back(std::unique_ptr<Control>(new Control(share.start, wanted)));
    }
    // Threads start only once controls_ is complete: a worker looks itself up there at once, while
    // a push_back could still move the elements.
    threads_.reserve(shares_.size());
    for (std::size_t k = 0; k < shares_.size(); ++k) {
        threads_.emplace_back([this, k] { Run(k); });
    }
}

ShareWorkers::~ShareWorkers() {
    for (const auto& control : controls_) {
        control->Cancel();
    }
    Join();
}

void ShareWorkers::Run(std::size_t k) {
    Control& control = *controls_[k];
    // An exception that left the thread's function would end the whole program, so it becomes a
    // failed share.
    try {
        control.reach_ = job_(k, control);
    } catch (...) {
        control.failed_ = true;
    }
    {
        const std::lock_guard lock(endedMutex_);
        // The release pairs with the acquire in Outcomes: whoever sees done also sees the plain
        // fields reach_ and failed_ written before it.
        control.done_.store(true, std::memory_order_release);
        ++ends_;
    }
    ended_.notify_one();
}

void ShareWorkers::WaitForAnEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(endedMutex_);
    // Counting ends, rather than relying on the notification, catches one that came before the
    // wait: with ends_ 3 and endsSeen_ 1 this returns at once, for both.
    ended_.wait_for(lock, timeout, [this] { return ends_ != endsSeen_; });
    endsSeen_ = ends_;
}

void ShareWorkers::Join() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

std::vector<ShareOutcome> ShareWorkers::Outcomes() const {
    std::vector<ShareOutcome> outcomes;
    for (std::size_t k = 0; k < shares_.size(); ++k) {
        const Control& control = *controls_[k];
        ShareOutcome outcome{.done = control.done_.load(std::memory_order_acquire),
                             .failed = false,
                             .start = shares_[k].start,
                             .reach = 0,
                             .hits = 0};
        if (outcome.done) {
            outcome.failed = control.failed_;
            outcome.reach = control.reach_;
            outcome.hits = control.hits();
        }
        outcomes.push_back(outcome);
    }
    return outcomes;
}

}  // namespace kova::search
