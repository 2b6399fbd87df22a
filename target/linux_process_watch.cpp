#include "target/linux_process_watch.h"

#include <linux/perf_event.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kova::target {

namespace {

// A sample as the events ask for it: the header, the IP, the process and
// thread ids, the opened event's id, the ABI of the user registers and the
// one register.
constexpr std::size_t kSampleFields = 5;
constexpr std::size_t kSampleBytes =
    sizeof(perf_event_header) + kSampleFields * sizeof(std::uint64_t);

// Less room than this and the next sample may not fit: a sample, and a
// record of those dropped before it, with some to spare.
constexpr std::size_t kRoomForASample = 4 * kSampleBytes;

std::size_t PageSize() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t WantedDataPages() {
    constexpr std::size_t kHitsPerSecond = 10'000;
    constexpr std::size_t kDrainMilliseconds = 250;
    const std::size_t bytes = 2 * kHitsPerSecond * kDrainMilliseconds / 1000 * kSampleBytes;
    std::size_t pages = 1;
    while (pages * PageSize() < bytes) {
        pages *= 2;
    }
    return pages;
}

// count bytes from offset of a ring's data, where a record may run on past
// the end into the start.
void CopyOut(const unsigned char* data, std::size_t size, std::uint64_t offset, void* to,
             std::size_t count) {
    const std::size_t at = static_cast<std::size_t>(offset % size);
    const std::size_t first = std::min(count, size - at);
    std::memcpy(to, data + at, first);
    std::memcpy(static_cast<unsigned char*>(to) + first, data, count - first);
}

}  // namespace

const std::size_t LinuxProcessWatch::kDataPages = WantedDataPages();

std::variant<std::unique_ptr<LinuxProcessWatch>, int> LinuxProcessWatch::Start(
    std::vector<WatchEvent> events, FileDescriptor process, std::size_t dataPages,
    Draining draining) {
    std::unique_ptr<LinuxProcessWatch> watch(
        new LinuxProcessWatch(std::move(events), std::move(process)));
    const std::size_t page = PageSize();
    // The first event of each CPU carries its ring.
    std::map<int, int> ringOfCpu;
    for (const WatchEvent& event : watch->events_) {
        ringOfCpu.try_emplace(event.cpu, event.fd.get());
    }
    // The per-user limit is on all rings together: rings of one size that
    // all fit, rather than big ones first and none left for the last.
    for (std::size_t pages = dataPages;; pages /= 2) {
        int error = 0;
        for (const auto& [cpu, fd] : ringOfCpu) {
            void* base =
                ::mmap(nullptr, (1 + pages) * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (base == MAP_FAILED) {
                error = errno;
                break;
            }
            watch->rings_.push_back({base, (1 + pages) * page, {}, {}, 0});
        }
        if (error == 0) {
            watch->dataPages_ = pages;
            break;
        }
        for (const Ring& ring : watch->rings_) {
            ::munmap(ring.base, ring.length);
        }
        watch->rings_.clear();
        if ((error != EPERM && error != ENOMEM) || pages == 1) {
            return error;
        }
    }
    std::map<int, Ring*> ringAt;
    std::size_t next = 0;
    for (const auto& [cpu, fd] : ringOfCpu) {
        ringAt.emplace(cpu, &watch->rings_[next++]);
    }
    for (const WatchEvent& event : watch->events_) {
        const int ring = ringOfCpu.at(event.cpu);
        if (ring != event.fd.get() &&
            ::ioctl(event.fd.get(), PERF_EVENT_IOC_SET_OUTPUT, ring) != 0) {
            return errno;
        }
        ringAt.at(event.cpu)->events.push_back(event.fd.get());
    }
    for (const WatchEvent& event : watch->events_) {
        if (::ioctl(event.fd.get(), PERF_EVENT_IOC_ENABLE, 0) != 0) {
            return errno;
        }
    }
    if (draining == Draining::InBackground) {
        watch->stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
        if (!watch->stop_) {
            return errno;
        }
        std::vector<int> ringEvents;
        for (const auto& [cpu, fd] : ringOfCpu) {
            ringEvents.push_back(fd);
        }
        LinuxProcessWatch* raw = watch.get();
        watch->drainer_ = std::thread([raw, ringEvents] { raw->DrainInBackground(ringEvents); });
        // Named, for top -H and the like.
        ::pthread_setname_np(watch->drainer_.native_handle(), "kova-watch");
    }
    return watch;
}

void LinuxProcessWatch::DrainInBackground(std::vector<int> ringEvents) {
    // The stop, the process and each ring. An event whose thread has ended
    // reports a hang-up for good: it leaves the poll, as the process does
    // once it has ended, so that the wait stays a wait.
    std::vector<pollfd> polled{{stop_.get(), POLLIN, 0}, {process_.get(), POLLIN, 0}};
    for (const int fd : ringEvents) {
        polled.push_back({fd, POLLIN, 0});
    }
    for (;;) {
        // A while at most, also to see rings that fill too slowly to wake it.
        constexpr int kWaitMs = 100;
        const int ready = ::poll(polled.data(), polled.size(), kWaitMs);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if ((polled[0].revents & POLLIN) != 0) {
            return;
        }
        for (std::size_t k = 1; k < polled.size(); ++k) {
            if ((polled[k].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
                (k == 1 && (polled[k].revents & POLLIN) != 0)) {
                polled[k].fd = -1;
            }
        }
        const std::lock_guard lock(mutex_);
        ReadRings();
    }
}

void LinuxProcessWatch::ReadRings() {
    for (Ring& ring : rings_) {
        ReadRing(ring, pending_, pendingWhere_);
    }
}

LinuxProcessWatch::~LinuxProcessWatch() {
    if (drainer_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(stop_.get(), &one, sizeof one) != sizeof one) {
            // An eventfd takes a write of 8 bytes unless its count would
            // overflow, which one write cannot make it.
        }
        drainer_.join();
    }
    for (const Ring& ring : rings_) {
        ::munmap(ring.base, ring.length);
    }
    // Closing the events takes the breakpoints off every thread, the
    // inherited ones with them.
}

WatchDrain LinuxProcessWatch::Drain() {
    WatchDrain drain;
    if (!ended_ && process_) {
        pollfd polled{process_.get(), POLLIN, 0};
        ended_ = ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLIN | POLLHUP)) != 0;
    }
    const std::lock_guard lock(mutex_);
    ReadRings();
    drain.hits = std::move(pending_.hits);
    drain.lost = pending_.lost;
    drain.ended = ended_;
    pending_ = {};
    pendingWhere_.clear();
    return drain;
}

void LinuxProcessWatch::ReadRing(Ring& ring, WatchDrain& drain,
                                 std::map<std::pair<Address, CodeWidth>, std::size_t>& where) {
    auto* control = static_cast<perf_event_mmap_page*>(ring.base);
    const std::size_t page = PageSize();
    const std::size_t offset = control->data_offset != 0 ? control->data_offset : page;
    const std::size_t size = control->data_size != 0 ? control->data_size : ring.length - page;
    const auto* data = static_cast<const unsigned char*>(ring.base) + offset;

    // The kernel publishes data_head after the records before it; what this
    // side has read it hands back through data_tail, after reading it.
    const std::uint64_t head = __atomic_load_n(&control->data_head, __ATOMIC_ACQUIRE);
    std::uint64_t tail = control->data_tail;
    // The kernel drops a sample only when the ring has no room for it;
    // until it is read, a ring that has none stays so.
    const bool full = head - tail + kRoomForASample > size;
    while (tail < head) {
        perf_event_header header{};
        if (head - tail < sizeof header) {
            break;
        }
        CopyOut(data, size, tail, &header, sizeof header);
        if (header.size < sizeof header || header.size > head - tail) {
            // Nothing sensible follows a record that does not fit.
            tail = head;
            break;
        }
        std::uint64_t fields[kSampleFields] = {};
        const std::size_t fieldBytes =
            std::min<std::size_t>(sizeof fields, header.size - sizeof header);
        CopyOut(data, size, tail + sizeof header, fields, fieldBytes);
        if (header.type == PERF_RECORD_SAMPLE && fieldBytes >= 4 * sizeof(std::uint64_t)) {
            // The sampled IP; the process and thread ids; the id of the
            // opened event it came through (for an inherited event, the one
            // it was inherited from); the ABI the user registers were taken
            // in and the one register, the thread's IP as its code saw it.
            // Without user registers (never for a user-space breakpoint)
            // the sampled IP stands for it.
            const auto tid = static_cast<std::uint32_t>(fields[1] >> 32);
            const std::uint64_t event = fields[2];
            const bool registers =
                fields[3] != PERF_SAMPLE_REGS_ABI_NONE && fieldBytes == sizeof fields;
            const Address after = registers ? fields[4] : fields[0];
            const CodeWidth width =
                fields[3] == PERF_SAMPLE_REGS_ABI_32 ? CodeWidth::Bits32 : CodeWidth::Bits64;
            LastHit& last = ring.last;
            const bool sameHit =
                last.open && last.tid == tid && last.after == after && last.width == width &&
                std::find(last.events.begin(), last.events.end(), event) == last.events.end();
            if (sameHit) {
                last.events.push_back(event);
            } else {
                last.open = true;
                last.tid = tid;
                last.after = after;
                last.width = width;
                last.events.assign(1, event);
                const auto [found, added] = where.try_emplace({after, width}, drain.hits.size());
                if (added) {
                    drain.hits.push_back({after, width, 0});
                }
                ++drain.hits[found->second].count;
            }
        } else if (header.type == PERF_RECORD_LOST || header.type == PERF_RECORD_LOST_SAMPLES) {
            // Counted from the events' own counts below: this record of
            // them waits for the next sample the ring has room for, which
            // may never come. What came before it is no longer next.
            ring.last.open = false;
        }
        tail += header.size;
    }
    __atomic_store_n(&control->data_tail, tail, __ATOMIC_RELEASE);
    if (full) {
        // Read after the ring: what it drops from now on it drops only once
        // full again, which the next drain sees.
        std::uint64_t lost = 0;
        for (const int fd : ring.events) {
            std::uint64_t values[2] = {};  // the count, then the samples dropped
            if (::read(fd, values, sizeof values) == static_cast<ssize_t>(sizeof values)) {
                lost += values[1];
            }
        }
        if (lost > ring.lostSeen) {
            drain.lost += lost - ring.lostSeen;
            ring.lostSeen = lost;
        }
    }
}

}  // namespace kova::target
