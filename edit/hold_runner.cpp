#include "edit/hold_runner.h"

namespace kova::edit {

HoldRunner::HoldRunner(target::ProcessApi& api, const AddressSpace& space,
                       std::function<void()> onRelease, std::chrono::milliseconds interval)
    : set_(api, space),
      onRelease_(std::move(onRelease)),
      interval_(interval),
      thread_([this] { Run(); }) {}

HoldRunner::~HoldRunner() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        set_.ReleaseAll();
    }
    wake_.notify_all();
    thread_.join();
}

bool HoldRunner::Add(ProcessId processId, Address address, const HoldRule& rule,
                     std::string typed) {
    bool held = false;
    {
        const std::lock_guard lock(mutex_);
        held = set_.Add(processId, address, rule, std::move(typed));
    }
    wake_.notify_all();
    return held;
}

bool HoldRunner::Add(HoldSet::Id id, ProcessId processId, const AddressExpression& where,
                     const HoldRule& rule, std::string typed) {
    bool held = false;
    {
        const std::lock_guard lock(mutex_);
        held = set_.Add(id, processId, where, rule, std::move(typed));
    }
    wake_.notify_all();
    return held;
}

void HoldRunner::SetView(const AddressSpace& view) {
    const std::lock_guard lock(mutex_);
    set_.SetView(view);
}

bool HoldRunner::Release(HoldSet::Id id) {
    const std::lock_guard lock(mutex_);
    return set_.Release(id);
}

void HoldRunner::ReleaseAll() {
    const std::lock_guard lock(mutex_);
    set_.ReleaseAll();
}

std::vector<HoldSet::Hold> HoldRunner::Holds() const {
    const std::lock_guard lock(mutex_);
    return set_.Holds();
}

bool HoldRunner::Empty() const {
    const std::lock_guard lock(mutex_);
    return set_.Empty();
}

ProcessId HoldRunner::Target() const {
    const std::lock_guard lock(mutex_);
    return set_.Target();
}

void HoldRunner::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait(lock, [this] { return stopping_ || !set_.Empty(); });
        // A round an interval, counted from the start of the last, so the
        // pace does not drift with the rounds' own time.
        auto next = std::chrono::steady_clock::now() + interval_;
        while (!stopping_ && !set_.Empty()) {
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) {
                break;
            }
            next += interval_;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) {
                next = now + interval_;  // behind after a stall: no burst of rounds
            }
            if (set_.Apply() > 0 && onRelease_) {
                lock.unlock();
                onRelease_();
                lock.lock();
            }
        }
    }
}

}  // namespace kova::edit
