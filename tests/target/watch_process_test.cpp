// Watching real children for the instructions that touch a value: hardware
// breakpoints as perf events on every thread, their rings drained while the
// child runs on, never stopped or traced.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "target/linux_process_api.h"
#include "target/linux_process_watch.h"
#include "target/watch_events.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tests/support/watch_child_layout.h"
#include "tests/target/leaderless_layout.h"
#include "tests/target/leaderless_process.h"

namespace kova::target {
namespace {

using watch_child::Counts;
using watch_child::Layout;

constexpr Address k4GiB = Address{1} << 32;

// A watch child and its commands.
class WatchChild {
  public:
    WatchChild(const std::string& program, const std::string& rate, const std::string& loops)
        : process_(program, {rate, loops}, {}, 0, test::ChildProcess::Output::Lines),
          layout_(watch_child::ParseLayout(process_.line())) {}

    // Whether it started and printed its layout.
    bool Ready() const { return process_.pid() != 0 && layout_.has_value(); }
    const Layout& layout() const { return *layout_; }
    ProcessId pid() const { return static_cast<ProcessId>(process_.pid()); }

    // run, stop or once: the counts it answered; zeros when it did not.
    Counts Command(const std::string& command) {
        std::optional<std::string> answer;
        if (process_.Send(command + "\n")) {
            answer = process_.ReadLine();
        }
        std::optional<Counts> counts = answer ? watch_child::ParseCounts(*answer) : std::nullopt;
        EXPECT_TRUE(counts) << command << ": " << answer.value_or("(no answer)");
        return counts.value_or(Counts{});
    }

    // A new thread started by the main thread, calling writer a or b.
    pid_t StartThread(const std::string& writer) {
        std::optional<std::string> answer;
        if (process_.Send("thread " + writer + "\n")) {
            answer = process_.ReadLine();
        }
        return answer ? static_cast<pid_t>(std::stol(*answer)) : 0;
    }

    // A new thread started by the main thread, which starts a thread after
    // thread that calls writer a or b once.
    pid_t Churn(const std::string& writer) {
        std::optional<std::string> answer;
        if (process_.Send("churn " + writer + "\n")) {
            answer = process_.ReadLine();
        }
        return answer ? static_cast<pid_t>(std::stol(*answer)) : 0;
    }

    void End() { process_.End(); }

  private:
    test::ChildProcess process_;
    std::optional<Layout> layout_;
};

// Every drain of a watch added up.
struct Caught {
    std::map<std::pair<Address, CodeWidth>, std::uint64_t> hits;
    std::uint64_t lost = 0;
    bool ended = false;

    void Add(const WatchDrain& drain) {
        for (const WatchHits& hit : drain.hits) {
            hits[{hit.after, hit.width}] += hit.count;
        }
        lost += drain.lost;
        ended = ended || drain.ended;
    }
    std::uint64_t Total() const {
        std::uint64_t total = 0;
        for (const auto& [where, count] : hits) {
            total += count;
        }
        return total;
    }
    std::uint64_t At(Address after) const {
        const auto found = hits.find({after, CodeWidth::Bits64});
        return found == hits.end() ? 0 : found->second;
    }
};

std::unique_ptr<ProcessWatch> Started(WatchStart start) {
    if (auto* watch = std::get_if<std::unique_ptr<ProcessWatch>>(&start)) {
        return std::move(*watch);
    }
    ADD_FAILURE() << "the watch failed: " << static_cast<int>(std::get<WatchFailure>(start));
    return nullptr;
}

// Drains now and then while the child runs, until each of the
// instructions has hits or a generous bound has passed.
void DrainWhileRunning(ProcessWatch& watch, Caught& caught, const std::vector<Address>& wanted) {
    for (int round = 0; round < 400; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        caught.Add(watch.Drain());
        bool all = true;
        for (const Address after : wanted) {
            all = all && caught.At(after) >= 100;
        }
        if (all) {
            return;
        }
    }
}

std::vector<pid_t> Threads(ProcessId pid) {
    std::vector<pid_t> ids;
    std::string folder = "/proc/";
    folder += std::to_string(pid) + "/task";
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] != '.') {
                ids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
            }
        }
        ::closedir(directory);
    }
    return ids;
}

struct WatchCase {
    const char* program;
    WatchKind kind;
    bool below4GiB;
};

class WatchCountTest : public testing::TestWithParam<WatchCase> {};

TEST_P(WatchCountTest, EveryTouchIsCountedAtTheInstructionAfterIt) {
    const WatchCase& c = GetParam();
    WatchChild child(c.program, "2000", "abr");
    ASSERT_TRUE(child.Ready());
    const Layout& layout = child.layout();
    // The low build's code and value are within the 32-bit view, the PIE
    // build's above it.
    EXPECT_EQ(layout.value < k4GiB, c.below4GiB);
    EXPECT_EQ(layout.writerA.end <= k4GiB, c.below4GiB);
    for (const watch_child::Function& f : {layout.writerA, layout.writerB, layout.reader}) {
        ASSERT_LT(f.start, f.after);
        ASSERT_LE(f.after, f.end);
    }

    LinuxProcessApi api("/proc", "");
    std::unique_ptr<ProcessWatch> watch =
        Started(api.WatchMemory(child.pid(), c.kind, layout.value, 8));
    ASSERT_TRUE(watch);
    Caught caught;
    child.Command("run");
    std::vector<Address> wanted = {layout.writerA.after, layout.writerB.after};
    if (c.kind == WatchKind::Accesses) {
        wanted.push_back(layout.reader.after);
    }
    DrainWhileRunning(*watch, caught, wanted);
    const Counts counts = child.Command("stop");
    caught.Add(watch->Drain());

    std::map<std::pair<Address, CodeWidth>, std::uint64_t> expected = {
        {{layout.writerA.after, CodeWidth::Bits64}, counts.writerA},
        {{layout.writerB.after, CodeWidth::Bits64}, counts.writerB},
    };
    if (c.kind == WatchKind::Accesses) {
        expected[{layout.reader.after, CodeWidth::Bits64}] = counts.reader;
    }
    EXPECT_EQ(caught.hits, expected);
    EXPECT_EQ(caught.lost, 0u);
    EXPECT_FALSE(caught.ended);
    EXPECT_GT(counts.writerA, 0u);
    EXPECT_GT(counts.writerB, 0u);
}

INSTANTIATE_TEST_SUITE_P(Children, WatchCountTest,
                         testing::Values(WatchCase{KOVA_WATCH_CHILD, WatchKind::Writes, false},
                                         WatchCase{KOVA_WATCH_CHILD, WatchKind::Accesses, false},
                                         WatchCase{KOVA_WATCH_CHILD_LOW, WatchKind::Writes, true},
                                         WatchCase{KOVA_WATCH_CHILD_LOW, WatchKind::Accesses,
                                                   true}));

TEST(WatchProcessTest, EachWriteIsOneHitHoweverManyPiecesItTouches) {
    // The writers store all 8 bytes of the value; the watched bytes are
    // some of them, split as their alignment needs.
    struct Case {
        unsigned offset;
        unsigned width;
    };
    const Case cases[] = {{0, 8}, {2, 4}, {1, 8}, {3, 4}, {7, 2}};
    WatchChild child(KOVA_WATCH_CHILD, "2000", "ab");
    ASSERT_TRUE(child.Ready());
    const Layout& layout = child.layout();
    LinuxProcessApi api("/proc", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "value+" << c.offset << ", width " << c.width << ": "
                     << CoverBytes(layout.value + c.offset, c.width).size() << " pieces");
        std::unique_ptr<ProcessWatch> watch = Started(
            api.WatchMemory(child.pid(), WatchKind::Writes, layout.value + c.offset, c.width));
        ASSERT_TRUE(watch);
        const Counts before = child.Command("stop");
        Caught caught;
        child.Command("run");
        DrainWhileRunning(*watch, caught, {layout.writerA.after, layout.writerB.after});
        const Counts counts = child.Command("stop");
        caught.Add(watch->Drain());
        EXPECT_EQ(caught.At(layout.writerA.after), counts.writerA - before.writerA);
        EXPECT_EQ(caught.At(layout.writerB.after), counts.writerB - before.writerB);
        EXPECT_EQ(caught.Total(),
                  caught.At(layout.writerA.after) + caught.At(layout.writerB.after));
    }
}

TEST(WatchProcessTest, AThreadWithTheEventsTwiceCountsEachHitOnce) {
    // As a thread started by a watched thread while the events are being
    // opened gets them: inherited, and opened for it too. Here every
    // thread has two sets, and a thread started later inherits both.
    WatchChild child(KOVA_WATCH_CHILD, "2000", "a");
    ASSERT_TRUE(child.Ready());
    const Layout& layout = child.layout();
    const WatchEventRequest request{child.pid(), WatchKind::Writes, CoverBytes(layout.value, 8)};
    auto first = OpenWatchEvents(request);
    auto second = OpenWatchEvents(request);
    ASSERT_TRUE(std::holds_alternative<std::vector<WatchEvent>>(first));
    ASSERT_TRUE(std::holds_alternative<std::vector<WatchEvent>>(second));
    std::vector<WatchEvent> events = std::move(std::get<std::vector<WatchEvent>>(first));
    for (WatchEvent& event : std::get<std::vector<WatchEvent>>(second)) {
        events.push_back(std::move(event));
    }
    FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    auto started = LinuxProcessWatch::Start(std::move(events), std::move(process));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LinuxProcessWatch>>(started));
    LinuxProcessWatch& watch = *std::get<std::unique_ptr<LinuxProcessWatch>>(started);
    ASSERT_NE(child.StartThread("b"), 0);
    Caught caught;
    child.Command("run");
    DrainWhileRunning(watch, caught, {layout.writerA.after, layout.writerB.after});
    const Counts counts = child.Command("stop");
    caught.Add(watch.Drain());
    EXPECT_EQ(caught.At(layout.writerA.after), counts.writerA);
    EXPECT_EQ(caught.At(layout.writerB.after), counts.writerB);
    EXPECT_EQ(caught.lost, 0u);
}

TEST(WatchProcessTest, ThirtyTwoBitCodeIsToldFromSixtyFourBitCode) {
    // Writer C runs in the 32-bit code segment, writer A beside it in the
    // 64-bit one, in one process.
    WatchChild child(KOVA_WATCH_CHILD_LOW, "2000", "ac");
    ASSERT_TRUE(child.Ready());
    const Layout& layout = child.layout();
    ASSERT_LT(layout.writerC.start, layout.writerC.after);
    LinuxProcessApi api("/proc", "");
    std::unique_ptr<ProcessWatch> watch =
        Started(api.WatchMemory(child.pid(), WatchKind::Writes, layout.value, 8));
    ASSERT_TRUE(watch);
    Caught caught;
    child.Command("run");
    for (int round = 0; round < 400 && caught.hits.size() < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        caught.Add(watch->Drain());
    }
    const Counts counts = child.Command("stop");
    caught.Add(watch->Drain());
    EXPECT_GT(counts.writerC, 0u);
    EXPECT_EQ(caught.hits, (std::map<std::pair<Address, CodeWidth>, std::uint64_t>{
                               {{layout.writerA.after, CodeWidth::Bits64}, counts.writerA},
                               {{layout.writerC.after, CodeWidth::Bits32}, counts.writerC},
                           }));
}

TEST(WatchProcessTest, AThreadStartedAfterTheWatchBeganIsCaught) {
    // Only the main thread at first: every write comes from the new one.
    WatchChild child(KOVA_WATCH_CHILD, "2000", "-");
    ASSERT_TRUE(child.Ready());
    LinuxProcessApi api("/proc", "");
    std::unique_ptr<ProcessWatch> watch =
        Started(api.WatchMemory(child.pid(), WatchKind::Writes, child.layout().value, 8));
    ASSERT_TRUE(watch);
    ASSERT_NE(child.StartThread("b"), 0);
    Caught caught;
    child.Command("run");
    DrainWhileRunning(*watch, caught, {child.layout().writerB.after});
    const Counts counts = child.Command("stop");
    caught.Add(watch->Drain());
    EXPECT_GT(counts.writerB, 0u);
    EXPECT_EQ(caught.At(child.layout().writerB.after), counts.writerB);
    EXPECT_EQ(caught.Total(), counts.writerB);
}

TEST(WatchProcessTest, ThreadsEndingWhileTheWatchOpensArePassedOver) {
    // A thread after thread, each living for one write, while the watch
    // opens: some of those listed have ended before their events open.
    WatchChild child(KOVA_WATCH_CHILD, "5000", "b");
    ASSERT_TRUE(child.Ready());
    child.Command("run");
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(child.Churn("a"), 0);
    }
    LinuxProcessApi api("/proc", "");
    std::unique_ptr<ProcessWatch> watch =
        Started(api.WatchMemory(child.pid(), WatchKind::Writes, child.layout().value, 8));
    ASSERT_TRUE(watch);
    // Once it has opened, every one of them is caught: started by a
    // watched thread, each has the events from its start.
    const Counts opened = child.Command("stop");
    watch->Drain();
    child.Command("run");
    Caught caught;
    DrainWhileRunning(*watch, caught, {child.layout().writerA.after, child.layout().writerB.after});
    const Counts counts = child.Command("stop");
    caught.Add(watch->Drain());
    EXPECT_GT(counts.writerA, opened.writerA);
    EXPECT_EQ(caught.At(child.layout().writerA.after), counts.writerA - opened.writerA);
    EXPECT_EQ(caught.At(child.layout().writerB.after), counts.writerB - opened.writerB);
    EXPECT_EQ(caught.lost, 0u);
}

// Reads every thread's status of a process over and over on a thread of its
// own, and keeps what shows it traced or stopped.
class StatusSampler {
  public:
    explicit StatusSampler(ProcessId pid) : thread_([this, pid] { Run(pid); }) {}
    ~StatusSampler() { Finish(); }

    void Finish() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::uint64_t samples() const { return samples_; }
    const std::vector<std::string>& wrong() const { return wrong_; }

  private:
    void Run(ProcessId pid) {
        while (!done_) {
            for (const pid_t tid : Threads(pid)) {
                std::string path = "/proc/";
                path += std::to_string(pid) + "/task/" + std::to_string(tid) + "/status";
                std::ifstream status(path);
                std::string line;
                bool read = false;
                while (std::getline(status, line)) {
                    // "State:\tS (sleeping)"; t: stopped by a tracer, T: by a signal.
                    const std::size_t letter = line.find_first_not_of(" \t", 6);
                    const bool stopped = line.starts_with("State:") &&
                                         letter != std::string::npos &&
                                         (line[letter] == 't' || line[letter] == 'T');
                    const bool traced = line.starts_with("TracerPid:") && line != "TracerPid:\t0";
                    if (stopped || traced) {
                        wrong_.push_back(std::to_string(tid) + ": " + line);
                    }
                    read = read || line.starts_with("TracerPid:");
                }
                samples_ += read ? 1 : 0;
            }
        }
    }

    std::atomic<bool> done_{false};
    std::uint64_t samples_ = 0;
    std::vector<std::string> wrong_;
    std::thread thread_;
};

TEST(WatchProcessTest, TheChildIsNeverStoppedNorTraced) {
    WatchChild child(KOVA_WATCH_CHILD, "5000", "abr");
    ASSERT_TRUE(child.Ready());
    StatusSampler sampler(child.pid());
    LinuxProcessApi api("/proc", "");
    Caught caught;
    {
        // From before the watch opens until after it has closed, a thread
        // started under it included.
        std::unique_ptr<ProcessWatch> watch =
            Started(api.WatchMemory(child.pid(), WatchKind::Accesses, child.layout().value, 8));
        ASSERT_TRUE(watch);
        child.Command("run");
        child.StartThread("a");
        DrainWhileRunning(*watch, caught, {child.layout().writerA.after});
        child.Command("stop");
        caught.Add(watch->Drain());
    }
    child.Command("once a");
    sampler.Finish();
    EXPECT_GT(caught.Total(), 0u);
    EXPECT_GT(sampler.samples(), 0u);
    EXPECT_EQ(sampler.wrong(), std::vector<std::string>{});
}

// Breakpoint events of the test's own on each thread, counting only, which
// take the debug registers they need.
std::vector<FileDescriptor> OccupyBreakpoints(ProcessId pid, Address address, int count) {
    std::vector<FileDescriptor> held;
    for (const pid_t tid : Threads(pid)) {
        for (int i = 0; i < count; ++i) {
            perf_event_attr attr{};
            attr.type = PERF_TYPE_BREAKPOINT;
            attr.size = sizeof attr;
            attr.bp_type = HW_BREAKPOINT_W;
            attr.bp_addr = address;
            attr.bp_len = HW_BREAKPOINT_LEN_8;
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            const int fd = static_cast<int>(
                ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
            EXPECT_GE(fd, 0) << "thread " << tid << ", breakpoint " << i << ": " << errno;
            held.emplace_back(fd);
        }
    }
    return held;
}

TEST(WatchProcessTest, NoFreeBreakpointIsNotSupportedAndAClosedWatchFreesItsOwn) {
    WatchChild child(KOVA_WATCH_CHILD, "1000", "abr");
    ASSERT_TRUE(child.Ready());
    const Address value = child.layout().value;
    LinuxProcessApi api("/proc", "");
    {
        std::unique_ptr<ProcessWatch> watch =
            Started(api.WatchMemory(child.pid(), WatchKind::Writes, value, 8));
        ASSERT_TRUE(watch);
        // Its inherited events too must go with it.
        ASSERT_NE(child.StartThread("a"), 0);
    }
    {
        // All four of every thread's are free again.
        std::vector<FileDescriptor> held = OccupyBreakpoints(child.pid(), value, 4);
        const auto opened = OpenWatchEvents({child.pid(), WatchKind::Writes, CoverBytes(value, 8)});
        ASSERT_TRUE(std::holds_alternative<WatchEventError>(opened));
        EXPECT_EQ(std::get<WatchEventError>(opened).error, ENOSPC);
        const WatchStart refused = api.WatchMemory(child.pid(), WatchKind::Writes, value, 8);
        ASSERT_TRUE(std::holds_alternative<WatchFailure>(refused));
        EXPECT_EQ(std::get<WatchFailure>(refused), WatchFailure::NotSupported);
    }
    // Three taken leaves one: enough for an aligned value.
    std::vector<FileDescriptor> held = OccupyBreakpoints(child.pid(), value, 3);
    std::unique_ptr<ProcessWatch> watch =
        Started(api.WatchMemory(child.pid(), WatchKind::Writes, value, 8));
    EXPECT_TRUE(watch);
}

TEST(WatchProcessTest, TheChildsEndEndsTheWatch) {
    WatchChild child(KOVA_WATCH_CHILD, "1000", "ab");
    ASSERT_TRUE(child.Ready());
    LinuxProcessApi api("/proc", "");
    std::unique_ptr<ProcessWatch> watch =
        Started(api.WatchMemory(child.pid(), WatchKind::Writes, child.layout().value, 8));
    ASSERT_TRUE(watch);
    const Counts counts = child.Command("once b");
    Caught caught;
    caught.Add(watch->Drain());
    EXPECT_FALSE(caught.ended);
    child.End();
    caught.Add(watch->Drain());
    EXPECT_TRUE(caught.ended);
    EXPECT_EQ(caught.At(child.layout().writerB.after), counts.writerB);
}

TEST(WatchProcessTest, AProcessWhoseMainThreadHasEndedIsWatchedUntilItEnds) {
    test::LeaderlessProcess process;
    ASSERT_NE(process.pid(), 0) << process.error();
    LinuxProcessApi api("/proc", "");
    // The ended main thread is passed over; the process goes on with the
    // others.
    std::unique_ptr<ProcessWatch> watch = Started(api.WatchMemory(
        static_cast<ProcessId>(process.pid()), WatchKind::Writes, leaderless::kBulkArea, 4));
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->Drain().ended);
    process.End();
    EXPECT_TRUE(watch->Drain().ended);
}

TEST(WatchProcessTest, HitsATinyRingHasNoRoomForAreCountedAsLost) {
    WatchChild child(KOVA_WATCH_CHILD, "0", "ab");
    ASSERT_TRUE(child.Ready());
    const Layout& layout = child.layout();
    FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    ASSERT_TRUE(process);
    auto opened = OpenWatchEvents({child.pid(), WatchKind::Writes, CoverBytes(layout.value, 8)});
    ASSERT_TRUE(std::holds_alternative<std::vector<WatchEvent>>(opened));
    auto started =
        LinuxProcessWatch::Start(std::move(std::get<std::vector<WatchEvent>>(opened)),
                                 std::move(process), 1, LinuxProcessWatch::Draining::OnCall);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LinuxProcessWatch>>(started));
    LinuxProcessWatch& watch = *std::get<std::unique_ptr<LinuxProcessWatch>>(started);
    EXPECT_EQ(watch.DataPages(), 1u);

    // Runs and drains until the ring has overflowed a few times; a page
    // holds no whole number of records, so some run on past its end into
    // its start.
    Caught caught;
    Counts counts;
    for (int round = 0; round < 200 && (caught.lost < 10'000 || caught.Total() < 1000); ++round) {
        child.Command("run");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        caught.Add(watch.Drain());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        counts = child.Command("stop");
        caught.Add(watch.Drain());
        // Every loss is told by the drain after it, without waiting for a
        // later sample to bring the ring's record of it.
        ASSERT_EQ(caught.Total() + caught.lost, counts.writerA + counts.writerB)
            << "round " << round;
    }
    EXPECT_GT(caught.lost, 0u);
    for (const auto& [where, count] : caught.hits) {
        EXPECT_TRUE(where.first == layout.writerA.after || where.first == layout.writerB.after)
            << std::hex << where.first;
    }
}

TEST(WatchProcessTest, MoreEventsThanTheSoftDescriptorLimitRaiseIt) {
    WatchChild child(KOVA_WATCH_CHILD, "1000", "abr");
    ASSERT_TRUE(child.Ready());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const std::size_t cpus = static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    const std::size_t events = Threads(child.pid()).size() * cpus;
    std::size_t open = 0;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (::readdir(directory) != nullptr) {
            ++open;
        }
        ::closedir(directory);
    }
    rlimit lowered = before;
    lowered.rlim_cur = open + events / 2;
    ASSERT_LT(lowered.rlim_cur, before.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    LinuxProcessApi api("/proc", "");
    std::unique_ptr<ProcessWatch> watch =
        Started(api.WatchMemory(child.pid(), WatchKind::Writes, child.layout().value, 8));
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(watch);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

TEST(WatchProcessTest, WhatCannotBeWatchedSaysWhy) {
    WatchChild child(KOVA_WATCH_CHILD, "1000", "a");
    ASSERT_TRUE(child.Ready());
    const ProcessId gone = static_cast<ProcessId>(test::ReapedChildPid());
    struct Case {
        const char* what;
        ProcessId pid;
        Address address;
        unsigned width;
        WatchFailure failure;
    };
    const Case cases[] = {
        {"a process that has ended", gone, 0x10000, 4, WatchFailure::NoProcess},
        {"no process id", 0, 0x10000, 4, WatchFailure::NoProcess},
        {"no bytes", child.pid(), child.layout().value, 0, WatchFailure::NotSupported},
        {"more bytes than a number has", child.pid(), child.layout().value, 9,
         WatchFailure::NotSupported},
        {"kernel space", child.pid(), 0xFFFF'8000'0000'0000, 8, WatchFailure::NotSupported},
    };
    LinuxProcessApi api("/proc", "");
    for (const Case& c : cases) {
        const WatchStart start = api.WatchMemory(c.pid, WatchKind::Writes, c.address, c.width);
        ASSERT_TRUE(std::holds_alternative<WatchFailure>(start)) << c.what;
        EXPECT_EQ(std::get<WatchFailure>(start), c.failure) << c.what;
    }
}

// A forked child of the test run as an ordinary user of these groups; it
// runs body with a pipe to the test and one from it, and ends with it.
class RunAsUser {
  public:
    RunAsUser(const std::vector<gid_t>& groups, const std::function<void(int out, int in)>& body) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            constexpr uid_t kNobody = 65534;
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0) {
                ::_exit(126);
            }
            body(up[1], down[0]);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        from_ = up[0];
        to_ = down[1];
    }
    ~RunAsUser() {
        ::close(to_);
        std::string rest;
        while (Line(rest)) {
        }
        ::close(from_);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The next line it wrote, without its end; false at the end.
    bool Line(std::string& line) {
        line.clear();
        char c = 0;
        while (::read(from_, &c, 1) == 1) {
            if (c == '\n') {
                return true;
            }
            line += c;
        }
        return false;
    }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

  private:
    pid_t pid_ = -1;
    int from_ = -1;
    int to_ = -1;
};

void WriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::_exit(125);
    }
}

std::string ReadLineFrom(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

class ServiceWatchTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "watches a root-owned child as another user: run as root (CI does)";
        }
        // The user must reach the socket's folder.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec);
        service_.emplace(socket_, kGroup);
        ASSERT_EQ(service_->error(), "");
        ASSERT_TRUE(child_.Ready());
    }

    // The group the service serves: none of the system's.
    static constexpr gid_t kGroup = 47110;
    test::TempDir dir_{"kova-watch-"};
    std::string socket_ = (dir_ / "access.socket").string();
    std::optional<test::ServiceProcess> service_;
    WatchChild child_{KOVA_WATCH_CHILD, "1000", "ab"};
};

TEST_F(ServiceWatchTest, AProcessTheKernelRefusesIsWatchedThroughTheService) {
    const ProcessId pid = child_.pid();
    const Layout layout = child_.layout();
    const std::string socket = socket_;
    RunAsUser member({kGroup}, [&](int out, int in) {
        // The kernel refuses this user the events of root's process.
        const auto own = OpenWatchEvents({pid, WatchKind::Writes, CoverBytes(layout.value, 8)});
        const int refused =
            std::holds_alternative<WatchEventError>(own) ? std::get<WatchEventError>(own).error : 0;
        LinuxProcessApi api("/proc", socket);
        WatchStart start = api.WatchMemory(pid, WatchKind::Writes, layout.value, 8);
        std::unique_ptr<ProcessWatch> watch;
        if (auto* started = std::get_if<std::unique_ptr<ProcessWatch>>(&start)) {
            watch = std::move(*started);
        }
        WriteLine(out, std::to_string(refused) + " " + (watch ? "watching" : "failed"));
        ReadLineFrom(in);  // the child has written and stopped
        Caught caught;
        if (watch) {
            caught.Add(watch->Drain());
        }
        WriteLine(out, std::to_string(caught.At(layout.writerA.after)) + " " +
                           std::to_string(caught.At(layout.writerB.after)) + " " +
                           std::to_string(caught.Total()) + " " + std::to_string(caught.lost));
    });
    std::string line;
    ASSERT_TRUE(member.Line(line));
    EXPECT_EQ(line, std::to_string(EACCES) + " watching");
    child_.Command("run");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Counts counts = child_.Command("stop");
    member.Send("stopped");
    ASSERT_TRUE(member.Line(line));
    EXPECT_EQ(line, std::to_string(counts.writerA) + " " + std::to_string(counts.writerB) + " " +
                        std::to_string(counts.writerA + counts.writerB) + " 0");
}

TEST_F(ServiceWatchTest, AUserOutsideTheServicesGroupIsDenied) {
    const ProcessId pid = child_.pid();
    const Address value = child_.layout().value;
    const std::string socket = socket_;
    RunAsUser outsider({}, [&](int out, int) {
        LinuxProcessApi api("/proc", socket);
        const WatchStart start = api.WatchMemory(pid, WatchKind::Writes, value, 8);
        WriteLine(out, std::holds_alternative<WatchFailure>(start)
                           ? std::to_string(static_cast<int>(std::get<WatchFailure>(start)))
                           : "watching");
    });
    std::string line;
    ASSERT_TRUE(outsider.Line(line));
    EXPECT_EQ(line, std::to_string(static_cast<int>(WatchFailure::Denied)));
}

TEST(WatchProcessTest, RingsThePerfLockLimitRefusesGetFewerPages) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs as an ordinary user, whom the limit binds: run as root (CI does)";
    }
    // The user must reach the child's program.
    test::TempDir dir("kova-watch-rings-");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    const std::string program = (dir / "kova-watch-child").string();
    std::filesystem::copy_file(KOVA_WATCH_CHILD, program);
    // Far more than the user may lock on this machine: 4 MiB a CPU.
    constexpr std::size_t kAsked = 1024;
    RunAsUser user({}, [&](int out, int) {
        WatchChild child(program, "1000", "-");
        if (!child.Ready()) {
            WriteLine(out, "no child");
            return;
        }
        FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
        auto opened =
            OpenWatchEvents({child.pid(), WatchKind::Writes, CoverBytes(child.layout().value, 8)});
        if (!std::holds_alternative<std::vector<WatchEvent>>(opened)) {
            std::string refused = "open ";
            refused += std::to_string(std::get<WatchEventError>(opened).error);
            WriteLine(out, refused);
            return;
        }
        auto started = LinuxProcessWatch::Start(
            std::move(std::get<std::vector<WatchEvent>>(opened)), std::move(process), kAsked);
        if (!std::holds_alternative<std::unique_ptr<LinuxProcessWatch>>(started)) {
            std::string refused = "start ";
            refused += std::to_string(std::get<int>(started));
            WriteLine(out, refused);
            return;
        }
        LinuxProcessWatch& watch = *std::get<std::unique_ptr<LinuxProcessWatch>>(started);
        const Counts counts = child.Command("each a");
        Caught caught;
        caught.Add(watch.Drain());
        WriteLine(out, std::to_string(watch.DataPages()) + " " +
                           std::to_string(caught.At(child.layout().writerA.after)) + " " +
                           std::to_string(counts.writerA));
    });
    std::string line;
    ASSERT_TRUE(user.Line(line));
    std::size_t pages = 0;
    unsigned long long hits = 0;
    unsigned long long writes = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%zu %llu %llu", &pages, &hits, &writes), 3) << line;
    EXPECT_LT(pages, kAsked);
    EXPECT_GE(pages, 1u);
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(hits, writes);
}

}  // namespace
}  // namespace kova::target
