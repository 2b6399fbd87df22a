// The threads of the pointer scan's steps: each step runs one job a worker
// while the calling thread looks on, so progress and cancel stay on the
// thread that asked for the scan.
#pragma once

#include <functional>

#include "search/number_store.h"

namespace kova::search {

// Runs job(k) for every k below workers, each on a thread of its own, and
// calls watch() on this thread every few hundredths of a second until every
// job has ended. An exception a job throws is thrown here once all ended.
void RunWorkers(unsigned workers, const std::function<void(unsigned k)>& job,
                const std::function<void()>& watch);

// A worker's part of a memory limit, so that the stores of a step's workers
// hold no more together than one would.
StoreSettings StoreShare(const StoreSettings& settings, unsigned workers);

}  // namespace kova::search
