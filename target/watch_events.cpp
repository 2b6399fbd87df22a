#include "target/watch_events.h"

#include <asm/perf_regs.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>

namespace kova::target {

namespace {

// The register whose value tells, by the ABI the kernel reports with it,
// whether the thread ran 32-bit or 64-bit code. On AArch64 that would be
// PERF_REG_ARM64_PC; there a watchpoint also reports the address of the
// instruction itself, not the one after it.
constexpr std::uint64_t kIpRegister = std::uint64_t{1} << PERF_REG_X86_IP;

perf_event_attr BreakpointAttributes(WatchKind kind, const WatchPiece& piece) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = kind == WatchKind::Writes ? HW_BREAKPOINT_W : HW_BREAKPOINT_RW;
    attr.bp_addr = piece.address;
    attr.bp_len = piece.length;  // HW_BREAKPOINT_LEN_n is n
    // Every hit a sample; no wakeup a sample: the kernel wakes a poll of
    // the ring only each time it fills by half, where the watch's reader
    // waits.
    // The thread and the opened event a sample came through tell the
    // samples of one hit apart from those of the next (linux_process_watch.h).
    attr.sample_period = 1;
    attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_ID | PERF_SAMPLE_REGS_USER;
    attr.sample_regs_user = kIpRegister;
    // A read gives the samples dropped for want of room, as they are
    // dropped; the ring's own record of them waits for the next sample.
    attr.read_format = PERF_FORMAT_LOST;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // Threads the thread starts get the event too; processes it forks do
    // not, and an exec drops it.
    attr.inherit = 1;
    attr.inherit_thread = 1;
    attr.remove_on_exec = 1;
    // Enabled from the start: until the watch has given it a buffer, a
    // sample has nowhere to go and is dropped. Opened disabled, a thread
    // that started threads between the open and the enable went on to
    // start threads the events missed (seen here in about one run in
    // seven, with threads starting and ending all the time while the
    // watch opened; never when opened enabled).
    attr.disabled = 0;
    return attr;
}

int OpenEvent(perf_event_attr& attr, pid_t tid, int cpu) {
    return static_cast<int>(
        ::syscall(SYS_perf_event_open, &attr, tid, cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

// The CPUs online now, from sysfs's list ("0-3,6"); where it cannot be
// read, as many as the system has configured, numbered from 0.
std::vector<int> OnlineCpus() {
    std::vector<int> cpus;
    FileDescriptor file(::open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC));
    std::optional<std::string> text = file ? ReadToEnd(file.get()) : std::nullopt;
    if (text) {
        std::string_view rest(*text);
        while (!rest.empty() && rest.front() != '\n') {
            int first = 0;
            auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), first);
            if (error != std::errc()) {
                break;
            }
            int last = first;
            if (end != rest.data() + rest.size() && *end == '-') {
                auto [lastEnd, lastError] =
                    std::from_chars(end + 1, rest.data() + rest.size(), last);
                if (lastError != std::errc()) {
                    break;
                }
                end = lastEnd;
            }
            for (int cpu = first; cpu <= last; ++cpu) {
                cpus.push_back(cpu);
            }
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            if (!rest.empty() && rest.front() == ',') {
                rest.remove_prefix(1);
            }
        }
    }
    if (cpus.empty()) {
        const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
        for (int cpu = 0; cpu < configured; ++cpu) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// The ids under a task folder, or the errno of its open.
std::variant<std::vector<pid_t>, int> ListThreads(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    std::vector<pid_t> ids;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        pid_t id = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (error == std::errc() && end == name.data() + name.size() && id > 0) {
            ids.push_back(id);
        }
    }
    ::closedir(directory);
    return ids;
}

// Lifts the soft limit on open descriptors to the hard one; false when it
// is there already or may not be raised.
bool RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

std::variant<std::vector<WatchEvent>, WatchEventError> OpenWatchEvents(
    const WatchEventRequest& request, const std::string& procRoot) {
    if (request.pid <= 0 || request.pieces.empty() || request.pieces.size() > 4) {
        return WatchEventError{request.pid <= 0 ? ESRCH : EINVAL};
    }
    std::vector<perf_event_attr> attributes;
    for (const WatchPiece& piece : request.pieces) {
        attributes.push_back(BreakpointAttributes(request.kind, piece));
    }
    const std::vector<int> cpus = OnlineCpus();
    const std::string taskFolder = procRoot + "/" + std::to_string(request.pid) + "/task";

    std::vector<WatchEvent> events;
    std::set<pid_t> looked;
    bool limitRaised = false;
    // A process that starts threads all the time shows a new one at every
    // look; those its watched threads start have the events already, so
    // the looks stop after a while instead of going on for as long as it
    // does.
    constexpr int kMostLooks = 64;
    for (int look = 0; look < kMostLooks; ++look) {
        std::variant<std::vector<pid_t>, int> listed = ListThreads(taskFolder);
        if (const int* error = std::get_if<int>(&listed)) {
            return WatchEventError{*error == ENOENT ? ESRCH : *error};
        }
        bool found = false;
        for (const pid_t tid : std::get<std::vector<pid_t>>(listed)) {
            if (!looked.insert(tid).second) {
                continue;
            }
            found = true;
            std::vector<WatchEvent> ofThread;
            bool gone = false;
            for (const int cpu : cpus) {
                for (perf_event_attr& attr : attributes) {
                    int fd = OpenEvent(attr, static_cast<pid_t>(tid), cpu);
                    // threads x CPUs x pieces passes the usual soft limit
                    // of 1024 soon.
                    if (fd < 0 && errno == EMFILE && !limitRaised) {
                        limitRaised = true;
                        if (RaiseDescriptorLimit()) {
                            fd = OpenEvent(attr, static_cast<pid_t>(tid), cpu);
                        } else {
                            errno = EMFILE;
                        }
                    }
                    if (fd < 0) {
                        if (errno != ESRCH) {
                            return WatchEventError{errno};
                        }
                        gone = true;
                        break;
                    }
                    ofThread.push_back({FileDescriptor(fd), cpu});
                }
                if (gone) {
                    break;
                }
            }
            // A thread that ended meanwhile needs no events; any it started
            // before is listed with the others.
            if (!gone) {
                for (WatchEvent& event : ofThread) {
                    events.push_back(std::move(event));
                }
            }
        }
        if (!found) {
            break;
        }
    }
    if (events.empty()) {
        return WatchEventError{ESRCH};
    }
    return events;
}

WatchFailure FailureOf(const WatchEventError& error) {
    switch (error.error) {
        case EACCES:
        case EPERM:
            return WatchFailure::Denied;
        case ESRCH:
            return WatchFailure::NoProcess;
        default:
            // ENOSPC (none free), ENOENT, EOPNOTSUPP, ENODEV, EINVAL (none
            // here), and a shortage of descriptors or memory: no watch can
            // be had on this machine now.
            return WatchFailure::NotSupported;
    }
}

}  // namespace kova::target
