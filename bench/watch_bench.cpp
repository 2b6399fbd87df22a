// What finding the instructions that write a value costs the process that
// writes it. The target is a child of the bench's own (watch_child.cpp): one
// thread in a busy loop that counts its iterations and writes a 4-byte
// value at a set pace, 10,000 and 1,000,000 times a second. Its iterations
// a second, for each pace:
// (a) with nothing on the value;
// (b) under KOVA's find: LinuxProcessApi::WatchMemory for writes of the
//     4 bytes, a thread draining the watch every 250 ms as the window does;
// (c) under a bare counting breakpoint of the bench's own on the same bytes
//     (a perf event on each thread, inherited, no sampling): what the
//     hardware costs alone, a debug exception at each write;
// (d) under GDB's watch (attached, a hardware watchpoint whose stops it
//     ignores, continuing for a few seconds), where GDB is installed: GDB
//     stops the child at each write.
// For (b) and (c), the hits counted against the writes the child made while
// the find was on (the child holds its writes before the find starts and
// before it ends, so both count the same span), and for (b) the hits the
// rings had no room for.
//
// (a), (b) and (c) take turns within each round, in a rotating order, both
// paces in every round, because the machine is shared and noisy; the table
// gives the medians of KOVA_BENCH_ROUNDS rounds (default 5) of windows of
// KOVA_BENCH_SECONDS seconds (default 1), GDB's of three windows of two
// seconds after the others. The goal: at 10,000 writes a second, (b) at
// 0.97x (c) or more with no hit lost.
#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/run_quietly.h"
#include "bench/watch_child.h"
#include "core/file_descriptor.h"
#include "target/linux_process_api.h"

extern char** environ;

namespace {

using namespace kova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kGdb = "/usr/bin/gdb";
constexpr std::uint64_t kPaces[] = {10'000, 1'000'000};
constexpr std::uint64_t kGoalPace = 10'000;
constexpr double kGoalRatio = 0.97;
constexpr auto kDrainEvery = 250ms;
constexpr auto kSettle = 50ms;
constexpr int kGdbRounds = 3;
constexpr double kGdbSeconds = 2;

unsigned long EnvNumber(const char* name, unsigned long fallback, unsigned long low,
                        unsigned long high) {
    const char* text = std::getenv(name);
    const unsigned long value = text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
    return std::clamp(value, low, high);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Waits up to limit for done(), looking every millisecond.
bool WaitFor(const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The tracer and the state letter of /proc/PID/status; none when the
// process has gone.
struct Status {
    pid_t tracer = 0;
    char state = '?';
};

std::optional<Status> ReadStatus(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    if (!file) {
        return std::nullopt;
    }
    Status status;
    std::string line;
    bool any = false;
    while (std::getline(file, line)) {
        if (line.rfind("State:", 0) == 0) {
            const std::size_t at = line.find_first_not_of(" \t", 6);
            status.state = at != std::string::npos ? line[at] : '?';
            any = true;
        } else if (line.rfind("TracerPid:", 0) == 0) {
            status.tracer = static_cast<pid_t>(std::strtol(line.c_str() + 10, nullptr, 10));
        }
    }
    return any ? std::optional<Status>(status) : std::nullopt;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The child program, its page shared through a memfd; killed at the end.
class Child {
  public:
    Child() {
        const int memory = ::memfd_create("kova-watch-bench", MFD_CLOEXEC);
        if (memory < 0 || ::ftruncate(memory, sizeof(bench::WatchChildPage)) != 0) {
            if (memory >= 0) {
                ::close(memory);
            }
            return;
        }
        void* mapped = ::mmap(nullptr, sizeof(bench::WatchChildPage), PROT_READ | PROT_WRITE,
                              MAP_SHARED, memory, 0);
        if (mapped == MAP_FAILED) {
            ::close(memory);
            return;
        }
        page_ = new (mapped) bench::WatchChildPage;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, memory, bench::kWatchChildPage);
        char program[] = KOVA_WATCH_CHILD;
        char* argv[] = {program, nullptr};
        pid_t child = 0;
        const int spawned = ::posix_spawn(&child, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(memory);
        if (spawned != 0) {
            return;
        }
        pid_ = child;
        if (!WaitFor([&] { return page_->valueAt.load() != 0 && page_->runs.load() == 0; }, 5s)) {
            std::fprintf(stderr, "the child did not start\n");
            Stop();
        }
    }
    ~Child() {
        Stop();
        if (page_ != nullptr) {
            ::munmap(page_, sizeof(bench::WatchChildPage));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Address valueAt() const { return page_->valueAt.load(); }
    std::uint64_t iterations() const { return page_->iterations.load(std::memory_order_relaxed); }
    std::uint64_t writes() const { return page_->writes.load(std::memory_order_acquire); }

    void Pace(std::uint64_t perSecond) { page_->period.store(1'000'000'000u / perSecond); }
    // Stops the writes; true once the child has made its last, and writes()
    // counts it. GDB's stops may keep it a while.
    bool Hold() {
        page_->period.store(0);
        return WaitFor([&] { return page_->runs.load(std::memory_order_acquire) == 0; }, 20s);
    }

  private:
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

    bench::WatchChildPage* page_ = nullptr;
    pid_t pid_ = 0;
};

// The child's iterations and writes a second over a window.
struct Window {
    double iterations = 0;
    double writes = 0;
};

Window Measure(const Child& child, double seconds) {
    const auto start = Clock::now();
    const std::uint64_t iterations = child.iterations();
    const std::uint64_t writes = child.writes();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t iterationsAfter = child.iterations();
    const std::uint64_t writesAfter = child.writes();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(iterationsAfter - iterations) / elapsed,
            static_cast<double>(writesAfter - writes) / elapsed};
}

// A find on the child's value while it is alive: Finish() ends it and says
// what it counted.
class Find {
  public:
    virtual ~Find() = default;
    // Empty when it runs; otherwise why it could not start.
    virtual std::string failure() const = 0;
    struct Count {
        std::uint64_t hits = 0;
        std::uint64_t lost = 0;
        std::size_t instructions = 0;
        double startMs = 0;     // opening the find
        double drainCpuMs = 0;  // the draining thread's CPU time, user and system
        double watchCpuMs = 0;  // the watch's own reading thread's, the same
        double seconds = 0;     // from start to finish
    };
    virtual Count Finish() = 0;
};

// The CPU time the watch's own thread that reads the rings has taken, from
// its scheduler statistics (nanoseconds on the CPU, the first field).
double WatchThreadCpuMs() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "kova-watch") {
            continue;
        }
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long nanoseconds = 0;
        if (schedstat >> nanoseconds) {
            total += static_cast<double>(nanoseconds) / 1e6;
        }
    }
    return total;
}

const char* FailureText(target::WatchFailure failure) {
    switch (failure) {
        case target::WatchFailure::NotSupported:
            return "Not Supported";
        case target::WatchFailure::Denied:
            return "denied";
        case target::WatchFailure::NoProcess:
            return "no process";
    }
    return "?";
}

// KOVA's find, drained by a thread of its own every 250 ms.
class KovaFind : public Find {
  public:
    KovaFind(pid_t pid, Address address) {
        target::WatchStart start =
            api_.WatchMemory(static_cast<ProcessId>(pid), target::WatchKind::Writes, address, 4);
        started_ = Clock::now();
        count_.startMs = std::chrono::duration<double, std::milli>(started_ - created_).count();
        if (auto* failure = std::get_if<target::WatchFailure>(&start)) {
            failure_ = FailureText(*failure);
            return;
        }
        watch_ = std::move(std::get<std::unique_ptr<target::ProcessWatch>>(start));
        drainer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                if (wake_.wait_for(lock, kDrainEvery, [this] { return stop_; })) {
                    break;
                }
                Take(watch_->Drain());
            }
            timespec cpu{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            count_.drainCpuMs =
                static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6;
        });
    }
    ~KovaFind() override { Finish(); }

    std::string failure() const override { return failure_; }

    Count Finish() override {
        if (drainer_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            wake_.notify_one();
            drainer_.join();
        }
        if (watch_ != nullptr) {
            Take(watch_->Drain());
            count_.watchCpuMs = WatchThreadCpuMs();
            watch_.reset();
            count_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        }
        count_.instructions = instructions_.size();
        return count_;
    }

  private:
    void Take(const target::WatchDrain& drain) {
        for (const target::WatchHits& hits : drain.hits) {
            count_.hits += hits.count;
            instructions_.insert(hits.after);
        }
        count_.lost += drain.lost;
    }

    const Clock::time_point created_ = Clock::now();
    Clock::time_point started_;
    target::LinuxProcessApi api_;
    std::unique_ptr<target::ProcessWatch> watch_;
    std::string failure_;
    std::thread drainer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    Count count_;
    std::set<Address> instructions_;
};

// The hardware's own cost: a breakpoint that only counts, one event on each
// of the child's threads, inherited by those they start.
class CountingBreakpoint : public Find {
  public:
    CountingBreakpoint(pid_t pid, Address address) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
            const pid_t thread =
                static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
            perf_event_attr attr{};
            attr.type = PERF_TYPE_BREAKPOINT;
            attr.size = sizeof attr;
            attr.bp_type = HW_BREAKPOINT_W;
            attr.bp_addr = address;
            attr.bp_len = HW_BREAKPOINT_LEN_4;
            attr.sample_period = 0;
            attr.inherit = 1;
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            const long fd =
                ::syscall(SYS_perf_event_open, &attr, thread, -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd < 0) {
                failure_ = std::string("perf_event_open: ") + std::strerror(errno);
                events_.clear();
                return;
            }
            events_.emplace_back(static_cast<int>(fd));
        }
        if (events_.empty()) {
            failure_ = "no thread";
        }
    }

    std::string failure() const override { return failure_; }

    Count Finish() override {
        Count count;
        for (const FileDescriptor& event : events_) {
            std::uint64_t value = 0;
            if (::read(event.get(), &value, sizeof value) == sizeof value) {
                count.hits += value;
            }
        }
        count.instructions = events_.empty() ? 0 : 1;
        events_.clear();
        return count;
    }

  private:
    std::vector<FileDescriptor> events_;
    std::string failure_;
};

enum class Way { None, Kova, Counting, Gdb };
constexpr Way kTurns[] = {Way::None, Way::Kova, Way::Counting};

const char* WayName(Way way) {
    switch (way) {
        case Way::None:
            return "(a) no find";
        case Way::Kova:
            return "(b) KOVA's find";
        case Way::Counting:
            return "(c) counting breakpoint";
        case Way::Gdb:
            return "(d) GDB's watch";
    }
    return "?";
}

// What the windows of one way at one pace gave.
struct Runs {
    std::vector<double> iterations;
    std::vector<double> writes;
    std::uint64_t madeWrites = 0;  // while the find was on, every round
    std::uint64_t hits = 0;
    std::uint64_t lost = 0;
    int exactRounds = 0;  // rounds whose hits were exactly the writes
    std::size_t instructions = 0;
    std::vector<double> startMs;
    std::vector<double> drainCpu;  // ms a second
    std::vector<double> watchCpu;  // ms a second
    std::string failure;
};

// One round of one way: the child held, the find started, the writes let
// go for a window, held again, the find ended.
bool RunRound(Child& child, Way way, std::uint64_t pace, double seconds, Runs& runs) {
    if (!child.Hold()) {
        return false;
    }
    const std::uint64_t writesBefore = child.writes();
    std::unique_ptr<Find> find;
    if (way == Way::Kova) {
        find = std::make_unique<KovaFind>(child.pid(), child.valueAt());
    } else if (way == Way::Counting) {
        find = std::make_unique<CountingBreakpoint>(child.pid(), child.valueAt());
    }
    if (find != nullptr && !find->failure().empty()) {
        runs.failure = find->failure();
        return true;
    }
    child.Pace(pace);
    std::this_thread::sleep_for(kSettle);
    const Window window = Measure(child, seconds);
    if (!child.Hold()) {
        return false;
    }
    runs.iterations.push_back(window.iterations);
    runs.writes.push_back(window.writes);
    if (find != nullptr) {
        const std::uint64_t made = child.writes() - writesBefore;
        const Find::Count count = find->Finish();
        runs.madeWrites += made;
        runs.hits += count.hits;
        runs.lost += count.lost;
        runs.exactRounds += count.hits == made ? 1 : 0;
        runs.instructions = std::max(runs.instructions, count.instructions);
        if (way == Way::Kova) {
            runs.startMs.push_back(count.startMs);
            runs.drainCpu.push_back(count.drainCpuMs / std::max(count.seconds, 1e-9));
            runs.watchCpu.push_back(count.watchCpuMs / std::max(count.seconds, 1e-9));
        }
    }
    return true;
}

// GDB attached to the child with a hardware watchpoint on the value whose
// stops it ignores, continuing until the bench interrupts it; the window
// opens once the child writes under it.
bool RunGdbRound(Child& child, std::uint64_t pace, double seconds, const std::string& log,
                 Runs& runs) {
    if (!child.Hold()) {
        return false;
    }
    child.Pace(pace);
    const std::string pid = std::to_string(child.pid());
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(child.valueAt()));
    std::vector<std::string> arguments = {kGdb,
                                          "-nx",
                                          "-batch",
                                          "-p",
                                          pid,
                                          "-ex",
                                          std::string("watch *(unsigned int *) ") + address,
                                          "-ex",
                                          "ignore 1 2000000000",
                                          "-ex",
                                          "continue"};
    const pid_t gdb = bench::SpawnQuietly(std::move(arguments), log);
    if (gdb == 0) {
        runs.failure = "gdb did not start";
        return true;
    }
    // Attached, stopped for GDB's start, then running under the watchpoint.
    const pid_t childPid = child.pid();
    const bool attached = WaitFor(
        [&] {
            const auto status = ReadStatus(childPid);
            return status && status->tracer == gdb && status->state == 't';
        },
        60s);
    const std::uint64_t attachedWrites = child.writes();
    const bool running =
        attached && WaitFor([&] { return child.writes() >= attachedWrites + 2; }, 30s);
    Window window;
    if (running) {
        window = Measure(child, seconds);
    }
    ::kill(gdb, SIGINT);
    int gdbStatus = 0;
    if (!WaitFor([&] { return ::waitpid(gdb, &gdbStatus, WNOHANG) == gdb; }, 30s)) {
        ::kill(gdb, SIGKILL);
        ::waitpid(gdb, &gdbStatus, 0);
    }
    const auto after = ReadStatus(childPid);
    if (!after || after->tracer != 0 || !child.Hold()) {
        std::fprintf(stderr, "the child did not survive GDB; its log:\n%s\n",
                     ReadText(log).c_str());
        return false;
    }
    const std::string text = ReadText(log);
    if (!running) {
        runs.failure = "GDB's watchpoint did not start";
        std::fprintf(stderr, "GDB's log:\n%s\n", text.c_str());
        return true;
    }
    if (text.find("Hardware watchpoint") == std::string::npos) {
        runs.failure = "GDB set no hardware watchpoint";
        std::fprintf(stderr, "GDB's log:\n%s\n", text.c_str());
        return true;
    }
    runs.iterations.push_back(window.iterations);
    runs.writes.push_back(window.writes);
    return true;
}

std::string Rate(double perSecond) {
    char text[32];
    if (perSecond >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f M", perSecond / 1e6);
    } else if (perSecond >= 1e3) {
        std::snprintf(text, sizeof text, "%.1f k", perSecond / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f", perSecond);
    }
    return text;
}

std::string Spread(const std::vector<double>& values) {
    if (values.empty()) {
        return "";
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return Rate(*low) + " - " + Rate(*high);
}

long SampleRateLimit() {
    return std::strtol(ReadText("/proc/sys/kernel/perf_event_max_sample_rate").c_str(), nullptr,
                       10);
}

}  // namespace

int main() {
    const auto rounds = static_cast<int>(EnvNumber("KOVA_BENCH_ROUNDS", 5, 1, 50));
    const auto seconds = static_cast<double>(EnvNumber("KOVA_BENCH_SECONDS", 1, 1, 60));
    const bool haveGdb = ::access(kGdb, X_OK) == 0;

    Child child;
    if (child.pid() == 0) {
        std::fprintf(stderr, "the child could not be started\n");
        return 1;
    }
    const long limitBefore = SampleRateLimit();
    std::printf("child %d, its value at 0x%llx; %d rounds of %.0f s windows, interleaved\n",
                child.pid(), static_cast<unsigned long long>(child.valueAt()), rounds, seconds);

    constexpr std::size_t kWays = 4;
    std::vector<std::vector<Runs>> runs(std::size(kPaces), std::vector<Runs>(kWays));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t p = 0; p < std::size(kPaces); ++p) {
            for (std::size_t t = 0; t < std::size(kTurns); ++t) {
                const Way way = kTurns[(t + static_cast<std::size_t>(round)) % std::size(kTurns)];
                Runs& these = runs[p][static_cast<std::size_t>(way)];
                if (!these.failure.empty()) {
                    continue;
                }
                if (!RunRound(child, way, kPaces[p], seconds, these)) {
                    std::fprintf(stderr, "the child stopped answering\n");
                    return 1;
                }
            }
        }
    }
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("kova-watch-bench-gdb-" + std::to_string(::getpid()) + ".log"))
                                .string();
    if (haveGdb) {
        for (int round = 0; round < kGdbRounds; ++round) {
            for (std::size_t p = 0; p < std::size(kPaces); ++p) {
                Runs& these = runs[p][static_cast<std::size_t>(Way::Gdb)];
                if (these.failure.empty() &&
                    !RunGdbRound(child, kPaces[p], kGdbSeconds, log, these)) {
                    std::filesystem::remove(log);
                    return 1;
                }
            }
        }
        std::filesystem::remove(log);
    }
    const long limitAfter = SampleRateLimit();

    bool goalMet = false;
    for (std::size_t p = 0; p < std::size(kPaces); ++p) {
        const std::uint64_t pace = kPaces[p];
        std::printf("\nwrites asked for: %llu a second\n", static_cast<unsigned long long>(pace));
        std::printf("%-24s %12s %9s %12s %21s %10s %s\n", "", "iterations/s", "vs (a)", "writes/s",
                    "hits / writes made", "hits lost", "iterations/s, range");
        const double none = Median(runs[p][0].iterations);
        for (std::size_t w = 0; w < kWays; ++w) {
            const Way way = static_cast<Way>(w);
            const Runs& these = runs[p][w];
            if (way == Way::Gdb && !haveGdb) {
                std::printf("%-24s not installed at %s (tools/setup-deps.sh --peers)\n",
                            WayName(way), kGdb);
                continue;
            }
            if (!these.failure.empty() || these.iterations.empty()) {
                std::printf("%-24s %s\n", WayName(way),
                            these.failure.empty() ? "no figure" : these.failure.c_str());
                continue;
            }
            const double median = Median(these.iterations);
            char counted[48] = "";
            char lost[24] = "";
            if (way == Way::Kova || way == Way::Counting) {
                std::snprintf(counted, sizeof counted, "%llu / %llu",
                              static_cast<unsigned long long>(these.hits),
                              static_cast<unsigned long long>(these.madeWrites));
            }
            if (way == Way::Kova) {
                std::snprintf(lost, sizeof lost, "%llu",
                              static_cast<unsigned long long>(these.lost));
            }
            std::printf("%-24s %12s %9.3g %12s %21s %10s %s\n", WayName(way), Rate(median).c_str(),
                        none > 0 ? median / none : 0.0, Rate(Median(these.writes)).c_str(), counted,
                        lost, Spread(these.iterations).c_str());
        }
        const Runs& kova = runs[p][static_cast<std::size_t>(Way::Kova)];
        const Runs& counting = runs[p][static_cast<std::size_t>(Way::Counting)];
        if (kova.iterations.empty() || counting.iterations.empty()) {
            std::printf("(b)/(c): no figure\n");
            continue;
        }
        const double ratio = Median(kova.iterations) / Median(counting.iterations);
        const int allRounds = static_cast<int>(kova.iterations.size());
        std::printf(
            "(b)/(c) %.3f; KOVA counted every write in %d of %d rounds, %zu instruction%s, "
            "%llu hits lost\n",
            ratio, kova.exactRounds, allRounds, kova.instructions,
            kova.instructions == 1 ? "" : "s", static_cast<unsigned long long>(kova.lost));
        std::printf(
            "KOVA's find: started in %.1f ms, its draining thread %.2f ms of CPU a second, "
            "the watch's ring reader %.2f ms (medians)\n",
            Median(kova.startMs), Median(kova.drainCpu), Median(kova.watchCpu));
        if (pace == kGoalPace) {
            goalMet = ratio >= kGoalRatio && kova.lost == 0 && kova.exactRounds == allRounds;
            std::printf("goal at %llu writes a second, (b) >= %.2f x (c) with no hit lost: %s\n",
                        static_cast<unsigned long long>(pace), kGoalRatio,
                        goalMet ? "met" : "not met");
        }
    }
    std::printf("\nkernel.perf_event_max_sample_rate: %ld before, %ld after\n", limitBefore,
                limitAfter);
    return 0;
}
