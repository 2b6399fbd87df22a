#include "search/pointer_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kova::search {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(40);

}  // namespace

void RunWorkers(unsigned workers, const std::function<void(unsigned k)>& job,
                const std::function<void()>& watch) {
    std::mutex mutex;
    std::condition_variable ended;
    unsigned running = workers;
    std::exception_ptr failure;
    // The jobs start once every thread runs, or none does: a job may wait
    // for the others (a barrier), which a thread the system refused would
    // leave waiting for ever.
    enum Gate : int { kClosed, kOpen, kAbandoned };
    std::atomic<int> gate{kClosed};
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        const auto abandon = [&] {
            gate.store(kAbandoned);
            gate.notify_all();
        };
        for (unsigned k = 0; k < workers; ++k) {
            try {
                threads.emplace_back([&, k] {
                    std::exception_ptr thrown;
                    gate.wait(kClosed);
                    try {
                        if (gate.load() == kOpen) {
                            job(k);
                        }
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    const std::lock_guard lock(mutex);
                    if (thrown && !failure) {
                        failure = thrown;
                    }
                    --running;
                    ended.notify_all();
                });
            } catch (...) {
                abandon();
                throw;  // once the threads started have ended
            }
        }
        gate.store(kOpen);
        gate.notify_all();
        std::unique_lock lock(mutex);
        while (!ended.wait_for(lock, kWatchInterval, [&] { return running == 0; })) {
            lock.unlock();
            watch();
            lock.lock();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

StoreSettings StoreShare(const StoreSettings& settings, unsigned workers) {
    StoreSettings share = settings;
    share.memoryLimit = std::max<std::size_t>(1, settings.memoryLimit / std::max(workers, 1u));
    return share;
}

}  // namespace kova::search
