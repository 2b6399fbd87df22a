// The worker threads of a scan: one a share, each running the same job on
// its own share, and what the calling thread may see of them and tell them
// while they run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/address_space.h"
#include "search/share_merge.h"
#include "search/share_plan.h"

namespace kova::search {

class ShareWorkers {
  public:
    // What a worker and the calling thread share.
    class Control {
      public:
        // Told by the worker: where its scan is, before each read, and how
        // many hits it holds, after each.
        void SetPosition(Address address) { position_.store(address, std::memory_order_release); }
        void SetHits(std::size_t count) { hits_.store(count, std::memory_order_release); }
        // Whether it should go on holding that many.
        bool Wants(std::size_t held) const {
            return held < wanted_.load(std::memory_order_relaxed);
        }
        // Set: the scan stops before its next read.
        const std::atomic<bool>& cancelled() const { return cancel_; }

        // Read and told by the calling thread. A position read before the
        // hits: the hits read then were all found before that position.
        Address position() const { return position_.load(std::memory_order_acquire); }
        std::size_t hits() const { return hits_.load(std::memory_order_acquire); }
        void Want(std::size_t count) { wanted_.store(count, std::memory_order_relaxed); }
        void Cancel() { cancel_.store(true, std::memory_order_relaxed); }

      private:
        friend class ShareWorkers;
        explicit Control(Address start, std::size_t wanted) : position_(start), wanted_(wanted) {}

        std::atomic<Address> position_;
        std::atomic<std::size_t> hits_{0};
        std::atomic<std::size_t> wanted_;
        std::atomic<bool> cancel_{false};
        std::atomic<bool> done_{false};
        // Written by the worker before done is set.
        Address reach_ = 0;
        bool failed_ = false;
    };

    // Scans share k into what the job keeps and gives where the scan ended
    // (Scanner::Scan's answer); a job that throws has failed.
    using Job = std::function<Address(std::size_t k, Control& control)>;

    // Starts one thread a share, each wanting `wanted` hits at first.
    ShareWorkers(std::span<const Share> shares, std::size_t wanted, Job job);
    // Cancels and joins what still runs.
    ~ShareWorkers();
    ShareWorkers(const ShareWorkers&) = delete;
    ShareWorkers& operator=(const ShareWorkers&) = delete;

    Control& operator[](std::size_t k) { return *controls_[k]; }

    // Waits until a worker ends or the timeout passes.
    void WaitForAnEnd(std::chrono::milliseconds timeout);
    // Waits for every worker to end.
    void Join();

    // What each share's scan has come to so far: only a done one's counts.
    std::vector<ShareOutcome> Outcomes() const;

  private:
    void Run(std::size_t k);

    const std::vector<Share> shares_;
    const Job job_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::mutex endedMutex_;
    std::condition_variable ended_;
    std::size_t ends_ = 0;      // workers ended, under the mutex
    std::size_t endsSeen_ = 0;  // of those, the ones a wait has returned for
    std::vector<std::thread> threads_;
};

}  // namespace kova::search
