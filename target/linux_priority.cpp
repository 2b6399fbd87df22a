#include "target/linux_priority.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "target/linux_proc_text.h"
#include "target/process_api.h"

namespace kova::target {

namespace {

// The ids of the own process's threads; Linux priorities are per thread.
std::vector<pid_t> OwnThreads() {
    std::vector<pid_t> threads;
    if (DIR* directory = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(directory)) {
            if (const auto tid = ParseDecimal<pid_t>(entry->d_name)) {
                threads.push_back(*tid);
            }
        }
        ::closedir(directory);
    }
    if (threads.empty()) {
        threads.push_back(::gettid());
    }
    return threads;
}

// Whether the kernel will let the process leave SCHED_IDLE again: that takes
// CAP_SYS_NICE or an RLIMIT_NICE that allows nice 0. Without either, idle
// would be a one-way street.
bool MayLeaveIdle() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20)) {
        return true;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

}  // namespace

bool SetOwnPriorityClass(std::uint32_t priorityClass) {
    // No real-time policy even for REALTIME: a busy window must not be able
    // to starve the machine. SCHED_IDLE ignores nice values.
    int policy = SCHED_OTHER;
    int nice = 0;
    switch (priorityClass) {
        case NORMAL_PRIORITY_CLASS:
            break;
        case IDLE_PRIORITY_CLASS:
            if (!MayLeaveIdle()) {
                return false;  // refused rather than stuck in idle for good
            }
            policy = SCHED_IDLE;
            break;
        case HIGH_PRIORITY_CLASS:
            nice = -10;
            break;
        case REALTIME_PRIORITY_CLASS:
            nice = -20;
            break;
        default:
            return false;
    }
    bool applied = true;
    for (const pid_t tid : OwnThreads()) {
        const sched_param parameters{};
        if (::sched_setscheduler(tid, policy, &parameters) != 0) {
            applied = false;
            continue;
        }
        if (policy == SCHED_OTHER &&
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
            applied = false;
        }
    }
    return applied;
}

}  // namespace kova::target
