// A watch through the access service on a real child: the events it passes
// are breakpoints on the child's value that count the child's accesses,
// on every thread; whatever else is asked of it is refused with its word
// and nothing passed, and the service goes on serving.
#include <gtest/gtest.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "target/access_protocol.h"
#include "tests/accessd/watch_counts.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"

namespace kova::test {
namespace {

using target::AccessRefusal;
using target::WatchEventRequest;
using target::WatchKind;
using target::WatchPiece;

// The watch writer (watch_writer.cpp), and the address of its value.
class Writer : public ChildProcess {
  public:
    Writer() : ChildProcess(KOVA_WATCH_WRITER, {}, {}, 0, Output::Lines) {
        std::istringstream fields(line());
        pid_t pid = 0;
        fields >> pid >> std::hex >> address_;
    }

    Address address() const { return address_; }

    // Has it make accesses ("w N", "r N", "t N", "k N", "s N"); whether it
    // made them.
    bool Do(const std::string& command) {
        return Send(command + "\n") && ReadLine() == std::optional<std::string>("done");
    }

  private:
    Address address_ = 0;
};

// The kernel thread a refusal is shown on; 0 when none is visible here.
pid_t SomeKernelThread() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        std::istringstream fields(close == std::string::npos ? "" : text.substr(close + 1));
        std::string skip;
        unsigned long flags = 0;
        for (int i = 0; i < 6; ++i) {
            fields >> skip;
        }
        if (fields >> flags && (flags & 0x00200000) != 0) {
            return std::stoi(name);
        }
    }
    return 0;
}

class WatchServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(service_.error(), "");
        ASSERT_NE(writer_.pid(), 0) << writer_.error();
        ASSERT_NE(writer_.address(), 0u);
    }
    // After each: an honest watch is still served.
    void TearDown() override {
        const auto answer = target::AskWatchService(socket_, Watch(WatchKind::Writes, {{0, 8}}));
        EXPECT_FALSE(answer.events.empty()) << "the service no longer serves a watch";
    }

    // A watch on the writer's value; pieces at offsets from its address.
    WatchEventRequest Watch(WatchKind kind, std::vector<WatchPiece> pieces) const {
        for (WatchPiece& piece : pieces) {
            piece.address += writer_.address();
        }
        return {static_cast<ProcessId>(writer_.pid()), kind, std::move(pieces)};
    }

    TempDir dir_{"kova-watch-service-"};
    std::string socket_ = (dir_ / "access.socket").string();
    ServiceProcess service_{socket_, ::getegid()};
    Writer writer_;
};

struct CountCase {
    const char* name;
    WatchKind kind;
    std::vector<WatchPiece> pieces;  // offsets from the value
    int idleThreads;                 // started before the watch
    std::vector<std::string> accesses;
    std::uint64_t hits;
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

// The writer's value is 8 bytes at an address aligned to 8: each write of
// it is one hit of each piece that covers part of it.
const CountCase kCounts[] = {
    {"Writes", WatchKind::Writes, {{0, 8}}, 0, {"w 1000"}, 1000},
    {"ReadsAreNoWrites", WatchKind::Writes, {{0, 8}}, 0, {"r 1000", "w 10"}, 10},
    {"ReadsAndWrites", WatchKind::Accesses, {{0, 8}}, 0, {"w 600", "r 400"}, 1000},
    {"AThreadStartedAfterTheWatch", WatchKind::Writes, {{0, 8}}, 0, {"t 1000"}, 1000},
    // The kernel's writes into the value, for a read(), hit the breakpoint
    // too; an event that counted them would count the kernel.
    {"TheKernelsWritesAreNotCounted", WatchKind::Writes, {{0, 8}}, 0, {"k 100", "w 10"}, 10},
    {"EachPieceOfTheValue", WatchKind::Writes, {{0, 4}, {4, 4}}, 0, {"w 500"}, 1000},
    // 9 threads, 4 pieces: more events than one message carries on a
    // machine of 7 CPUs or more.
    {"ManyThreadsAndPieces",
     WatchKind::Writes,
     {{0, 2}, {2, 2}, {4, 2}, {6, 2}},
     8,
     {"w 250"},
     1000},
};

class WatchCountTest : public WatchServiceTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(WatchCountTest, AMembersEventsCountTheProcesssAccesses) {
    const CountCase& c = GetParam();
    if (c.idleThreads > 0) {
        ASSERT_TRUE(writer_.Do("s " + std::to_string(c.idleThreads)));
    }
    const auto answer = target::AskWatchService(socket_, Watch(c.kind, c.pieces));
    ASSERT_EQ(answer.refusal, std::nullopt)
        << RefusalWord(*answer.refusal) << " " << answer.openError.value_or(0);
    ASSERT_FALSE(answer.events.empty());
    const std::size_t threads = static_cast<std::size_t>(c.idleThreads) + 1;
    EXPECT_GE(answer.events.size(), threads * c.pieces.size());
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (static_cast<std::size_t>(cpus) * threads * c.pieces.size() >
        target::kMaxDescriptorsPerMessage) {
        EXPECT_GT(answer.events.size(), target::kMaxDescriptorsPerMessage);
    }
    for (const target::WatchEvent& event : answer.events) {
        std::error_code error;
        EXPECT_EQ(
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(event.fd.get()), error),
            "anon_inode:[perf_event]");
        EXPECT_GE(event.cpu, 0);
        EXPECT_LT(event.cpu, ::sysconf(_SC_NPROCESSORS_CONF));
    }
    ASSERT_TRUE(EnableAll(answer.events));
    for (const std::string& access : c.accesses) {
        ASSERT_TRUE(writer_.Do(access));
    }
    EXPECT_EQ(CountOf(answer.events), std::optional<std::uint64_t>(c.hits));
}

INSTANTIATE_TEST_SUITE_P(Watches, WatchCountTest, ::testing::ValuesIn(kCounts),
                         [](const auto& test) { return std::string(test.param.name); });

struct RefusedCase {
    const char* name;
    // The line without its end, given the writer's pid and its value's
    // address in hex.
    std::function<std::string(const std::string& pid, const std::string& value)> line;
    const char* answer;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Line(const std::string& pid, const std::string& type, const std::string& scope,
                 const std::string& kind, const std::string& pieces) {
    return "e " + pid + " " + type + " " + scope + " " + kind + " " + pieces;
}

const RefusedCase kRefused[] = {
    // Other perf events: hardware, software, tracepoint, cache and raw.
    {"Hardware", [](auto pid, auto v) { return Line(pid, "0", "u", "2", v + ":8"); },
     "not-breakpoint"},
    {"Software", [](auto pid, auto v) { return Line(pid, "1", "u", "2", v + ":8"); },
     "not-breakpoint"},
    {"Tracepoint", [](auto pid, auto v) { return Line(pid, "2", "u", "2", v + ":8"); },
     "not-breakpoint"},
    {"Cache", [](auto pid, auto v) { return Line(pid, "3", "u", "2", v + ":8"); },
     "not-breakpoint"},
    {"Raw", [](auto pid, auto v) { return Line(pid, "4", "u", "2", v + ":8"); }, "not-breakpoint"},
    // Counting in the kernel.
    {"Kernel", [](auto pid, auto v) { return Line(pid, "5", "k", "2", v + ":8"); },
     "not-user-scope"},
    {"UserAndKernel", [](auto pid, auto v) { return Line(pid, "5", "uk", "2", v + ":8"); },
     "not-user-scope"},
    {"Hypervisor", [](auto pid, auto v) { return Line(pid, "5", "uh", "2", v + ":8"); },
     "not-user-scope"},
    // Breakpoints of other kinds.
    {"OnReads", [](auto pid, auto v) { return Line(pid, "5", "u", "1", v + ":8"); },
     "not-watch-kind"},
    {"OnExecution", [](auto pid, auto v) { return Line(pid, "5", "u", "4", v + ":8"); },
     "not-watch-kind"},
    // Pieces no debug register holds.
    {"OddLength", [](auto pid, auto v) { return Line(pid, "5", "u", "2", v + ":3"); }, "bad-piece"},
    {"Misaligned",
     [](auto pid, auto v) { return Line(pid, "5", "u", "2", v.substr(0, v.size() - 1) + "4:8"); },
     "bad-piece"},
    {"NoPiece", [](auto pid, auto) { return "e " + pid + " 5 u 2"; }, "bad-piece-count"},
    {"FivePieces",
     [](auto pid, auto v) {
         return Line(pid, "5", "u", "2", v + ":1 " + v + ":1 " + v + ":1 " + v + ":1 " + v + ":1");
     },
     "bad-piece-count"},
    {"KernelAddress", [](auto pid, auto) { return Line(pid, "5", "u", "2", "ffffffff81000000:8"); },
     "not-user-address"},
    // Processes it is not to watch.
    {"GoneProcess",
     [](auto, auto v) { return Line(std::to_string(ReapedChildPid()), "5", "u", "2", v + ":8"); },
     "no-process"},
    {"NoProcessId", [](auto, auto v) { return Line("0", "5", "u", "2", v + ":8"); },
     "bad-process-id"},
};

class WatchRefusalTest : public WatchServiceTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(WatchRefusalTest, IsRefusedWithNothingPassed) {
    std::ostringstream value;
    value << std::hex << writer_.address();
    const std::string line = GetParam().line(std::to_string(writer_.pid()), value.str());
    RawClient client(socket_);
    ASSERT_EQ(client.connectError(), 0);
    ASSERT_TRUE(client.Send(line + "\n"));
    int descriptors = -1;
    EXPECT_EQ(client.Answer(&descriptors), GetParam().answer) << line;
    EXPECT_EQ(descriptors, 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, WatchRefusalTest, ::testing::ValuesIn(kRefused),
                         [](const auto& test) { return std::string(test.param.name); });

// Ended, its folder still there until it is reaped: no process to watch.
TEST_F(WatchServiceTest, AnEndedProcessNotYetReapedIsNoProcess) {
    const UnreapedChild zombie;
    ASSERT_GT(zombie.pid(), 0);
    const auto answer = target::AskWatchService(
        socket_, {static_cast<ProcessId>(zombie.pid()), WatchKind::Writes, {{0x1000, 8}}});
    EXPECT_TRUE(answer.events.empty());
    EXPECT_EQ(answer.refusal, AccessRefusal::NoProcess);
}

TEST_F(WatchServiceTest, AKernelThreadIsRefused) {
    const pid_t thread = SomeKernelThread();
    if (thread == 0) {
        GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
    }
    const auto answer = target::AskWatchService(
        socket_, {static_cast<ProcessId>(thread), WatchKind::Writes, {{0x1000, 8}}});
    EXPECT_TRUE(answer.events.empty());
    EXPECT_EQ(answer.refusal, AccessRefusal::KernelThread);
}

// Where the kernel refuses the events, the client learns its errno: here
// every debug register of the writer's thread is taken already (ENOSPC),
// and the watch is told it is not supported rather than denied.
TEST_F(WatchServiceTest, TheKernelsRefusalReachesTheClientWithItsErrno) {
    std::vector<FileDescriptor> taken;
    for (unsigned i = 0; i < 4; ++i) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_BREAKPOINT;
        attr.size = sizeof attr;
        attr.bp_type = HW_BREAKPOINT_W;
        attr.bp_addr = writer_.address() + i;
        attr.bp_len = HW_BREAKPOINT_LEN_1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        attr.disabled = 1;
        taken.emplace_back(static_cast<int>(
            ::syscall(SYS_perf_event_open, &attr, writer_.pid(), -1, -1, PERF_FLAG_FD_CLOEXEC)));
        if (!taken.back()) {
            GTEST_SKIP() << "this machine gives no process four breakpoints: "
                         << std::strerror(errno);
        }
    }
    const auto answer = target::AskWatchService(socket_, Watch(WatchKind::Writes, {{0, 8}}));
    EXPECT_TRUE(answer.events.empty());
    EXPECT_EQ(answer.refusal, AccessRefusal::OpenFailed);
    EXPECT_EQ(answer.openError, std::optional<int>(ENOSPC));
    EXPECT_EQ(target::FailureOf({answer.openError.value_or(0)}),
              target::WatchFailure::NotSupported);
}

}  // namespace
}  // namespace kova::test
