#include "target/linux_process_watch.h"

#include <linux/perf_event.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kova::target {

namespace {

// A sample as the events ask for it: the header, the IP, the ABI of the
// user registers and the one register.
constexpr std::size_t kSampleBytes = sizeof(perf_event_header) + 3 * sizeof(std::uint64_t);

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
    std::vector<WatchEvent> events, FileDescriptor process, std::size_t dataPages) {
    std::unique_ptr<LinuxProcessWatch> watch(
        new LinuxProcessWatch(std::move(events), std::move(process)));
    const std::size_t page = PageSize();
    std::size_t pages = dataPages;
    std::map<int, int> ringOfCpu;  // CPU -> the descriptor its ring was mapped on
    for (const WatchEvent& event : watch->events_) {
        const auto found = ringOfCpu.find(event.cpu);
        if (found != ringOfCpu.end()) {
            if (::ioctl(event.fd.get(), PERF_EVENT_IOC_SET_OUTPUT, found->second) != 0) {
                return errno;
            }
            continue;
        }
        void* base = MAP_FAILED;
        for (;;) {
            base = ::mmap(nullptr, (1 + pages) * page, PROT_READ | PROT_WRITE, MAP_SHARED,
                          event.fd.get(), 0);
            if (base != MAP_FAILED || (errno != EPERM && errno != ENOMEM) || pages == 1) {
                break;
            }
            pages /= 2;
        }
        if (base == MAP_FAILED) {
            return errno;
        }
        watch->rings_.push_back({base, (1 + pages) * page});
        ringOfCpu.emplace(event.cpu, event.fd.get());
    }
    watch->smallestPages_ = watch->rings_.empty() ? 0 : pages;
    for (const WatchEvent& event : watch->events_) {
        if (::ioctl(event.fd.get(), PERF_EVENT_IOC_ENABLE, 0) != 0) {
            return errno;
        }
    }
    return watch;
}

LinuxProcessWatch::~LinuxProcessWatch() {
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
    drain.ended = ended_;
    std::map<std::pair<Address, CodeWidth>, std::size_t> where;
    for (const Ring& ring : rings_) {
        ReadRing(ring, drain, where);
    }
    return drain;
}

void LinuxProcessWatch::ReadRing(const Ring& ring, WatchDrain& drain,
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
        std::uint64_t fields[3] = {};
        const std::size_t fieldBytes =
            std::min<std::size_t>(sizeof fields, header.size - sizeof header);
        CopyOut(data, size, tail + sizeof header, fields, fieldBytes);
        if (header.type == PERF_RECORD_SAMPLE && fieldBytes >= 2 * sizeof(std::uint64_t)) {
            // The IP, then the ABI the user registers were taken in.
            const CodeWidth width =
                fields[1] == PERF_SAMPLE_REGS_ABI_32 ? CodeWidth::Bits32 : CodeWidth::Bits64;
            const auto [found, added] = where.try_emplace({fields[0], width}, drain.hits.size());
            if (added) {
                drain.hits.push_back({fields[0], width, 0});
            }
            ++drain.hits[found->second].count;
        } else if (header.type == PERF_RECORD_LOST && fieldBytes >= 2 * sizeof(std::uint64_t)) {
            // The id of the event, then the count.
            drain.lost += fields[1];
        } else if (header.type == PERF_RECORD_LOST_SAMPLES && fieldBytes >= sizeof(std::uint64_t)) {
            drain.lost += fields[0];
        }
        tail += header.size;
    }
    __atomic_store_n(&control->data_tail, tail, __ATOMIC_RELEASE);
}

}  // namespace kova::target
