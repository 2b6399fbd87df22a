// What holding numbers costs KOVA, in CPU time per second of holding: 1, 100
// and 10,000 holds of 4 bytes in a live child, side by side and one every
// 64 bytes, held at N (written on every round) and at >= N with the value
// already there (read on every round, never written). Rounds run every
// 100 ms, as the window's timer runs them, through edit::HoldSet and
// LinuxProcessApi; each begins by reading the child's mappings again, so
// that the writes honour the protections of that moment.
//
// Beside them, the same rounds of raw writes of the same bytes on the
// child's /proc/PID/mem, which know nothing of protections:
// - one pwrite from the first held byte to the last: the same bytes side by
//   side, the bytes between as well one every 64 bytes;
// - process_vm_writev of the held bytes alone, up to IOV_MAX a call;
// - one pwrite a hold.
// And one hold in a child of 5,000 mappings (pages whose protections
// alternate), where reading the mappings is most of a round; for one hold,
// that read alone on a handle kept open.
//
// The CPU time is this thread's, user and system, over KOVA_BENCH_SECONDS
// seconds of holding (default 2), paced by the clock as the timer would;
// the table gives the median of KOVA_BENCH_ROUNDS runs (default 3), the
// ways taking turns within each run. After each of KOVA's runs the child's
// bytes are checked.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/live_child.h"
#include "edit/hold_set.h"
#include "target/forwarding_process_api.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"

namespace {

using namespace kova;

constexpr std::uintptr_t kBase = 0x30000000;
constexpr std::size_t kMostHolds = 10000;
constexpr std::size_t kSpread = 64;
constexpr std::size_t kChildBytes = (kMostHolds * kSpread + 0xFFF) & ~std::size_t{0xFFF};
constexpr long kManyMappings = 5000;
constexpr std::int32_t kHeld = 7;

unsigned long EnvNumber(const char* name, unsigned long fallback, unsigned long low,
                        unsigned long high) {
    const char* text = std::getenv(name);
    const unsigned long value = text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
    return std::clamp(value, low, high);
}

std::int64_t Clock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// CPU milliseconds a second: round() every 100 ms for the given seconds.
double Paced(const std::function<void()>& round, unsigned long seconds) {
    const std::int64_t cpuBefore = Clock(CLOCK_THREAD_CPUTIME_ID);
    std::int64_t next = Clock(CLOCK_MONOTONIC);
    for (unsigned long k = 0; k < seconds * 10; ++k) {
        round();
        next += 100'000'000;
        const timespec at{static_cast<time_t>(next / 1'000'000'000),
                          static_cast<long>(next % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
    }
    return static_cast<double>(Clock(CLOCK_THREAD_CPUTIME_ID) - cpuBefore) / 1e6 /
           static_cast<double>(seconds);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Counts the calls a round makes, passing scattered reads on whole.
class CountingApi : public target::ForwardingProcessApi {
  public:
    explicit CountingApi(target::ProcessApi& inner) : ForwardingProcessApi(inner), inner_(inner) {}
    std::uint32_t WriteProcessMemory(target::HANDLE process, Address address,
                                     std::span<const std::uint8_t> source) override {
        ++writes;
        return ForwardingProcessApi::WriteProcessMemory(process, address, source);
    }
    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        ++reads;
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }
    std::size_t ReadScattered(target::HANDLE process, std::span<const target::ReadPiece> pieces,
                              std::span<std::uint8_t> destination,
                              std::span<std::uint8_t> whole) override {
        ++reads;
        return inner_.ReadScattered(process, pieces, destination, whole);
    }
    std::uint64_t writes = 0;
    std::uint64_t reads = 0;

  private:
    target::ProcessApi& inner_;
};

std::vector<Address> Holds(std::size_t count, std::size_t apart) {
    std::vector<Address> addresses;
    for (std::size_t k = 0; k < count; ++k) {
        addresses.push_back(kBase + k * apart);
    }
    return addresses;
}

// In the child: the pages the holds go to; for many mappings, every other
// page read-only.
bool MapHeld(long mappings) {
    const std::size_t size = std::max<std::size_t>(kChildBytes, mappings * 0x1000);
    std::uint8_t* pages = bench::MapAt(kBase, size);
    if (pages == nullptr) {
        return false;
    }
    for (long i = 1; i < mappings; i += 2) {
        ::mprotect(pages + static_cast<std::size_t>(i) * 0x1000, 0x1000, PROT_READ);
    }
    return true;
}

struct Way {
    std::string name;
    std::function<void()> round;
    std::function<bool()> check;  // after a run; none: nothing to check
    std::vector<double> cpu;
    std::uint64_t writes = 0, reads = 0;  // KOVA's calls a round
};

Way MakeWay(std::string name, std::function<void()> round) {
    Way way;
    way.name = std::move(name);
    way.round = std::move(round);
    return way;
}

class Child {
  public:
    explicit Child(long mappings) : live_([mappings] { return MapHeld(mappings); }) {
        if (live_.pid() > 0) {
            mem_ = ::open(("/proc/" + std::to_string(live_.pid()) + "/mem").c_str(),
                          O_RDWR | O_CLOEXEC);
        }
    }
    ~Child() {
        if (mem_ >= 0) {
            ::close(mem_);
        }
    }
    bool Ready() const { return mem_ >= 0; }
    ProcessId pid() const { return static_cast<ProcessId>(live_.pid()); }
    int mem() const { return mem_; }

    void Fill(std::size_t bytes, std::uint8_t byte) const {
        const std::vector<std::uint8_t> fill(bytes, byte);
        if (::pwrite(mem_, fill.data(), fill.size(), static_cast<off_t>(kBase)) !=
            static_cast<ssize_t>(fill.size())) {
            std::fprintf(stderr, "cannot fill the child\n");
        }
    }
    bool Holds(const std::vector<Address>& at, std::int32_t value) const {
        for (const Address address : at) {
            std::int32_t found = 0;
            if (::pread(mem_, &found, 4, static_cast<off_t>(address)) != 4 || found != value) {
                return false;
            }
        }
        return true;
    }

  private:
    bench::LiveChild live_;
    int mem_ = -1;
};

// KOVA's rounds over holds at the addresses by the rule, with the calls of
// one round counted.
void AddKova(std::vector<Way>& ways, const std::string& name, CountingApi& api,
             edit::HoldSet& holds, const Child& child, const std::vector<Address>& at,
             const char* typed, std::int32_t expected) {
    const auto rule = edit::ParseHoldRule(typed, NumberFormat{});
    holds.ReleaseAll();
    for (const Address address : at) {
        holds.Add(child.pid(), address, *rule, typed);
    }
    Way way = MakeWay(name, [&holds] { holds.Apply(); });
    way.check = [&child, at, expected, &holds, count = at.size()] {
        return holds.Holds().size() == count && child.Holds(at, expected);
    };
    api.writes = api.reads = 0;
    holds.Apply();
    way.writes = api.writes;
    way.reads = api.reads;
    ways.push_back(std::move(way));
}

void AddRaw(std::vector<Way>& ways, const std::string& prefix, const Child& child,
            const std::vector<Address>& at) {
    const int mem = child.mem();
    const Address first = at.front();
    const std::size_t span = static_cast<std::size_t>(at.back() + 4 - first);
    auto spanBytes = std::make_shared<std::vector<std::uint8_t>>(span, 0);
    for (const Address address : at) {
        std::memcpy(spanBytes->data() + (address - first), &kHeld, 4);
    }
    ways.push_back(MakeWay(prefix + "raw pwrite of the span, one call", [mem, first, spanBytes] {
        if (::pwrite(mem, spanBytes->data(), spanBytes->size(), static_cast<off_t>(first)) < 0) {
            std::perror("pwrite");
        }
    }));
    ways.push_back(MakeWay(prefix + "raw process_vm_writev of the holds", [pid = child.pid(), at] {
        std::vector<iovec> local(std::min<std::size_t>(at.size(), IOV_MAX));
        std::vector<iovec> remote(local.size());
        static const std::int32_t value = kHeld;
        for (std::size_t from = 0; from < at.size(); from += local.size()) {
            const std::size_t n = std::min(local.size(), at.size() - from);
            for (std::size_t k = 0; k < n; ++k) {
                local[k] = {const_cast<std::int32_t*>(&value), 4};
                remote[k] = {reinterpret_cast<void*>(at[from + k]), 4};
            }
            ::process_vm_writev(static_cast<pid_t>(pid), local.data(), n, remote.data(), n, 0);
        }
    }));
    ways.push_back(MakeWay(prefix + "raw pwrite a hold", [mem, at] {
        for (const Address address : at) {
            if (::pwrite(mem, &kHeld, 4, static_cast<off_t>(address)) != 4) {
                std::perror("pwrite");
            }
        }
    }));
}

// What each of KOVA's rounds begins with: the child's mappings read again
// on a handle kept open.
Way MapsAlone(const std::string& name, target::ProcessApi& api, const AddressSpace& space,
              ProcessId pid) {
    auto handle = std::make_shared<target::ScopedHandle>(
        api, api.OpenProcess(target::kAccessAll, pid, space));
    return MakeWay(name, [&api, handle] { api.RefreshRegions(handle->get()); });
}

}  // namespace

int main() {
    const unsigned long seconds = EnvNumber("KOVA_BENCH_SECONDS", 2, 1, 60);
    const unsigned long runs = EnvNumber("KOVA_BENCH_ROUNDS", 3, 1, 50);
    // Before anything else is allocated: the children start from a small copy.
    const Child child(0);
    const Child mapped(kManyMappings);
    if (!child.Ready() || !mapped.Ready()) {
        std::fprintf(stderr, "cannot start the children with their pages at %#jx\n",
                     static_cast<std::uintmax_t>(kBase));
        return 1;
    }
    target::LinuxProcessApi backend;
    CountingApi api(backend);
    const AddressSpace space = target::ViewSpace(backend, ViewWidth::Bits64);

    std::printf("%-58s %12s %8s %8s\n", "", "CPU ms / s", "writes", "reads");
    for (const std::size_t count : {std::size_t{1}, std::size_t{100}, kMostHolds}) {
        for (const std::size_t apart : {std::size_t{4}, kSpread}) {
            if (count == 1 && apart != 4) {
                continue;
            }
            const std::vector<Address> at = Holds(count, apart);
            const std::string layout =
                std::to_string(count) + (count == 1   ? " hold: "
                                         : apart == 4 ? " holds side by side: "
                                                      : " holds 64 B apart: ");
            // Separate sets, so each keeps its own holds across the runs.
            edit::HoldSet exact(api, space);
            edit::HoldSet bounded(api, space);
            std::vector<Way> ways;
            child.Fill(kChildBytes, 0);
            AddKova(ways, layout + "KOVA, N", api, exact, child, at, "7", kHeld);
            child.Fill(kChildBytes, 0);
            AddKova(ways, layout + "KOVA, >= N kept", api, bounded, child, at, ">= -1", 0);
            AddRaw(ways, layout, child, at);
            if (count == 1) {
                ways.push_back(MapsAlone(layout + "of KOVA's round, the maps read alone", backend,
                                         space, child.pid()));
            }
            for (unsigned long run = 0; run < runs; ++run) {
                for (Way& way : ways) {
                    child.Fill(kChildBytes, 0);
                    way.cpu.push_back(Paced(way.round, seconds));
                    if (way.check && !way.check()) {
                        std::printf("%s: the child does not hold what it should\n",
                                    way.name.c_str());
                    }
                }
            }
            for (const Way& way : ways) {
                if (way.check) {
                    std::printf("%-58s %12.3f %8ju %8ju\n", way.name.c_str(), Median(way.cpu),
                                static_cast<std::uintmax_t>(way.writes),
                                static_cast<std::uintmax_t>(way.reads));
                } else {
                    std::printf("%-58s %12.3f\n", way.name.c_str(), Median(way.cpu));
                }
            }
        }
    }

    // One hold where the target has thousands of mappings.
    edit::HoldSet one(api, space);
    std::vector<Way> ways;
    const std::vector<Address> first = Holds(1, 4);
    AddKova(ways, "1 hold, 5000 mappings: KOVA, N", api, one, mapped, first, "7", kHeld);
    AddRaw(ways, "1 hold, 5000 mappings: ", mapped, first);
    ways.resize(2);  // KOVA and one raw write
    ways.push_back(MapsAlone("1 hold, 5000 mappings: of KOVA's round, the maps read alone", backend,
                             space, mapped.pid()));
    for (unsigned long run = 0; run < runs; ++run) {
        for (Way& way : ways) {
            way.cpu.push_back(Paced(way.round, seconds));
        }
    }
    for (const Way& way : ways) {
        std::printf("%-58s %12.3f\n", way.name.c_str(), Median(way.cpu));
    }
    return 0;
}
