// The holds of one target written on a thread of their own: a round every
// interval while anything is held, whatever the window is doing meanwhile
// (a long search, a modal dialog, a file being saved), so no command needs
// to give the holds their turn.
//
// Every call may come from any thread; each takes the holds' lock, which a
// round holds too, so when Release or ReleaseAll returns no round writes
// those holds any more. The thread waits, using no time, while nothing is
// held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "edit/hold_set.h"

namespace kova::edit {

class HoldRunner {
  public:
    static constexpr std::chrono::milliseconds kInterval{100};

    // Holds in space, as a HoldSet does; onRelease runs on the runner's
    // thread, outside the lock, after a round released holds (a write the
    // target refused, the target's end).
    HoldRunner(target::ProcessApi& api, const AddressSpace& space, std::function<void()> onRelease,
               std::chrono::milliseconds interval = kInterval);
    // Releases every hold and ends the thread.
    ~HoldRunner();
    HoldRunner(const HoldRunner&) = delete;
    HoldRunner& operator=(const HoldRunner&) = delete;

    // As HoldSet's, the first write made on the caller's thread.
    bool Add(ProcessId processId, Address address, const HoldRule& rule, std::string typed);
    bool Add(HoldSet::Id id, ProcessId processId, const AddressExpression& where,
             const HoldRule& rule, std::string typed);
    void SetView(const AddressSpace& view);
    bool Release(HoldSet::Id id);
    void ReleaseAll();

    // The holds as they are now, in the order made.
    std::vector<HoldSet::Hold> Holds() const;
    bool Empty() const;
    ProcessId Target() const;

  private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    HoldSet set_;
    const std::function<void()> onRelease_;
    const std::chrono::milliseconds interval_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace kova::edit
