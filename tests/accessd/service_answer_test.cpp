// The programs' side of the exchange against a service that misbehaves: an
// answer that is not "ok" with exactly the two files, whole, gives no files
// and leaves none of its descriptors open; a service that stops answering,
// or talks on and on, does not hold the caller.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "target/access_protocol.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using target::AccessRefusal;
using target::AccessWanted;

// How long the test waits for the client, far beyond its own patience.
constexpr int kClientBoundMs = 30000;

// How many descriptors this process has open on the file at path.
int DescriptorsOn(const fs::path& path) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == path) {
            ++count;
        }
    }
    return count;
}

// The descriptor limit that leaves room free numbers below it: descriptors
// are taken lowest first, and none at or past the limit.
rlim_t LimitLeaving(int room) {
    std::set<int> open;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 0;
    }
    for (const dirent* entry; (entry = ::readdir(folder)) != nullptr;) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(folder)) {
            open.insert(std::atoi(entry->d_name));
        }
    }
    ::closedir(folder);
    int free = 0;
    for (int fd = 0;; ++fd) {
        if (open.count(fd) == 0 && ++free == room) {
            return static_cast<rlim_t>(fd + 1);
        }
    }
}

// What AskAccessService gave in a child of the test's.
struct Asked {
    bool returned = false;  // within the test's bound
    bool files = false;
    int refusal = -1;  // the AccessRefusal, -1 for none
    int connectError = -1;
    int leftOpen = -1;  // descriptors on the marker file once the answer is gone
};

// Runs ask in a child that can take room more descriptors (-1: as many as
// it likes) besides its connection, then counts the descriptors it has
// left on marker. The child's report and that count, one line; empty when
// the child did not report within the test's bound.
std::string ReportOfChild(int room, const fs::path& marker,
                          const std::function<std::string()>& ask) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit usual{};
        ::getrlimit(RLIMIT_NOFILE, &usual);
        if (room >= 0) {
            rlimit tight = usual;
            tight.rlim_cur = LimitLeaving(room + 1);
            ::setrlimit(RLIMIT_NOFILE, &tight);
        }
        std::string text = ask();
        ::setrlimit(RLIMIT_NOFILE, &usual);
        text += ' ' + std::to_string(DescriptorsOn(marker)) + '\n';
        ::_exit(::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
                    ? 0
                    : 1);
    }
    ::close(channel[1]);
    std::string text;
    for (int waited = 0;
         child > 0 && text.find('\n') == std::string::npos && waited < kClientBoundMs;
         waited += 10) {
        pollfd ready{channel[0], POLLIN, 0};
        if (::poll(&ready, 1, 10) > 0) {
            char buffer[256];
            const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(channel[0]);
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return text;
}

// Asks the service at socket for a process's files in such a child.
Asked AskInChild(const std::string& socket, int room, const fs::path& marker) {
    Asked asked;
    std::istringstream fields(ReportOfChild(room, marker, [&socket] {
        // The answer's files close before the descriptors are counted. No
        // stream: with no descriptor left, the sanitizers' check of a
        // stream's type, which probes memory through a pipe, fails.
        const target::ServiceAnswer answer =
            target::AskAccessService(socket, {AccessWanted::Read, 1});
        return std::to_string(answer.files.has_value() ? 1 : 0) + ' ' +
               std::to_string(answer.refusal ? static_cast<int>(*answer.refusal) : -1) + ' ' +
               std::to_string(answer.connectError);
    }));
    asked.returned = static_cast<bool>(fields >> asked.files >> asked.refusal >>
                                       asked.connectError >> asked.leftOpen);
    return asked;
}

// How a service of the test's answers any request.
struct HostileAnswer {
    const char* name;
    std::string line;  // sent as it is
    int descriptors;   // of the marker file, sent with the line
    bool endless;      // instead: a line that never ends, until the client hangs up
    int room;          // descriptors the client can take, -1: any number
    bool files;        // what the client gets
    int refusal;
};

void PrintTo(const HostileAnswer& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kNone = -1;
constexpr int kDenied = static_cast<int>(AccessRefusal::Denied);

const HostileAnswer kAnswers[] = {
    // The exchange itself, and the room the client is given, as this
    // service makes them.
    {"OkWithTwo", "ok\n", 2, false, -1, true, kNone},
    {"OkWithTwoAndRoomForTwo", "ok\n", 2, false, 2, true, kNone},
    {"OkWithNone", "ok\n", 0, false, -1, false, kNone},
    {"OkWithOne", "ok\n", 1, false, -1, false, kNone},
    {"OkWithThree", "ok\n", 3, false, -1, false, kNone},
    {"OkWithMoreThanTheAnswerHolds", "ok\n", 6, false, -1, false, kNone},
    // Two arrive, the third does not: the answer is not whole.
    {"OkWithThreeAndRoomForTwo", "ok\n", 3, false, 2, false, kNone},
    {"RefusalWithTwo", "denied\n", 2, false, -1, false, kDenied},
    {"UnknownWordWithTwo", "yes\n", 2, false, -1, false, kNone},
    {"LineWithoutItsEnd", "ok", 2, false, -1, false, kNone},
    {"LineThatNeverEnds", "", 0, true, -1, false, kNone},
};

// Serves one client at listener as c says, in a child; it exits 0 once it
// has answered, or, endless, once the client has hung up.
pid_t StartHostileService(int listener, const HostileAnswer& c, const fs::path& marker) {
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    const int client = ::accept(listener, nullptr, nullptr);
    const timeval patience{20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    for (char byte = 0; ::recv(client, &byte, 1, 0) == 1 && byte != '\n';) {
    }
    if (c.endless) {
        const std::string bytes(4096, 'x');
        for (std::size_t sent = 0; sent < (std::size_t{64} << 20);) {
            const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 2);
            }
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(3);  // the client read on and on
    }
    std::vector<int> fds;
    for (int i = 0; i < c.descriptors; ++i) {
        fds.push_back(::open(marker.c_str(), O_RDONLY));
    }
    std::string line = c.line;
    iovec part{line.data(), line.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(rights), fds.data(), fds.size() * sizeof(int));
    }
    ::_exit(::sendmsg(client, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) ? 0 : 4);
}

class HostileAnswerTest : public ::testing::TestWithParam<HostileAnswer> {};

TEST_P(HostileAnswerTest, GivesOnlyWhatAWholeAnswerHolds) {
    const HostileAnswer& c = GetParam();
    const TempDir dir("kova-answer-");
    const fs::path marker = dir / "marker";
    std::ofstream(marker) << "marker";
    const std::string path = (dir / "access.socket").string();
    const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const pid_t service = StartHostileService(listener.get(), c, marker);
    ASSERT_GT(service, 0);

    const Asked asked = AskInChild(path, c.room, marker);
    int status = -1;
    for (int waited = 0; waited < kClientBoundMs && ::waitpid(service, &status, WNOHANG) == 0;
         waited += 10) {
        ::usleep(10000);
    }
    if (status == -1) {
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
    }
    ASSERT_TRUE(asked.returned);
    EXPECT_EQ(asked.connectError, 0);
    EXPECT_EQ(asked.files, c.files);
    EXPECT_EQ(asked.refusal, c.refusal);
    EXPECT_EQ(asked.leftOpen, 0);
    // Answered; or, endless, hung up on by the client.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileAnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& test) { return std::string(test.param.name); });

// One message of a watch answer: its bytes, and how many descriptors of the
// marker file come with them.
struct Message {
    std::string bytes;
    int descriptors = 0;
};

// How a service of the test's answers a watch request, and what the client
// gets of it.
struct HostileWatchAnswer {
    const char* name;
    std::vector<Message> messages;  // sent one after the other, then the end
    int room;                       // descriptors the client can take, -1: any number
    std::string events;             // the events' CPUs, blank after each; "" for none
    int refusal;
    int openError;  // -1 for none
};

void PrintTo(const HostileWatchAnswer& c, std::ostream* os) {
    *os << c.name;
}

// The CPUs first to first + count - 1, as a message of the answer writes
// them.
std::string Cpus(int first, int count, char end = '\n') {
    std::string text;
    for (int cpu = first; cpu < first + count; ++cpu) {
        text += std::to_string(cpu % 16) + (cpu + 1 == first + count ? end : ' ');
    }
    return text;
}

// The CPUs of count events from the first on, as the test reports them.
std::string CpuList(int count) {
    std::string text;
    for (int cpu = 0; cpu < count; ++cpu) {
        text += std::to_string(cpu % 16) + ' ';
    }
    return text;
}

constexpr int kOpenFailed = static_cast<int>(AccessRefusal::OpenFailed);

const HostileWatchAnswer kWatchAnswers[] = {
    // As this service answers.
    {"ThreeEvents", {{"ok 3\n", 0}, {"0 1 2\n", 3}}, -1, "0 1 2 ", kNone, -1},
    {"InSeveralMessages",
     {{"ok 300\n", 0}, {Cpus(0, 250), 250}, {Cpus(250, 50), 50}},
     -1,
     CpuList(300),
     kNone,
     -1},
    {"ThreeEventsWithRoomForThree", {{"ok 3\n", 0}, {"0 1 2\n", 3}}, 3, "0 1 2 ", kNone, -1},
    {"OpenFailed", {{"open-failed 28\n", 0}}, -1, "", kOpenFailed, 28},
    {"Refused",
     {{"not-breakpoint\n", 0}},
     -1,
     "",
     static_cast<int>(AccessRefusal::NotBreakpoint),
     -1},
    // Split or glued otherwise on the way: still the same answer.
    {"GluedToItsFirstEvents", {{"ok 2\n0 1\n", 2}}, -1, "0 1 ", kNone, -1},
    {"ALineSplitAcrossMessages", {{"ok 2\n", 0}, {"7 ", 2}, {"3\n", 0}}, -1, "7 3 ", kNone, -1},
    // Not whole, or not what it says.
    {"NoEvents", {{"ok 0\n", 0}}, -1, "", kNone, -1},
    {"MoreThanAClientTakes", {{"ok 65537\n", 0}}, -1, "", kNone, -1},
    {"FewerDescriptorsThanCpus", {{"ok 3\n", 0}, {"0 1 2\n", 2}}, -1, "", kNone, -1},
    {"MoreDescriptorsThanCpus", {{"ok 2\n", 0}, {"0 1\n", 3}}, -1, "", kNone, -1},
    {"MoreCpusThanEvents", {{"ok 2\n", 0}, {"0 1 2\n", 3}}, -1, "", kNone, -1},
    {"EndsBeforeItsLastEvent", {{"ok 3\n", 0}, {"0 1\n", 2}}, -1, "", kNone, -1},
    {"NotACpu", {{"ok 2\n", 0}, {"0 -1\n", 2}}, -1, "", kNone, -1},
    {"ACpuBeyondAnyMachine", {{"ok 1\n", 0}, {"65536\n", 1}}, -1, "", kNone, -1},
    {"TwoBlanks", {{"ok 2\n", 0}, {"0  1\n", 2}}, -1, "", kNone, -1},
    {"RoomForFewer", {{"ok 3\n", 0}, {"0 1 2\n", 3}}, 2, "", kNone, -1},
    {"OpenFailedWithoutItsErrno", {{"open-failed\n", 0}}, -1, "", kNone, -1},
    {"OpenFailedWithNoErrno", {{"open-failed 0\n", 0}}, -1, "", kNone, -1},
    {"ARefusalWithAnErrno", {{"denied 13\n", 0}}, -1, "", kNone, -1},
    {"ARefusalWithDescriptors", {{"denied\n", 1}}, -1, "", kNone, -1},
    {"UnknownWord", {{"yes\n", 0}}, -1, "", kNone, -1},
    {"ALineLongerThanAnyMessages", {{"ok 3\n", 0}, {std::string(4096, '1'), 3}}, -1, "", kNone, -1},
    {"AFirstLineThatDoesNotEnd", {{std::string(4096, 'o'), 0}}, -1, "", kNone, -1},
};

// Serves one client at listener with messages, in a child; it exits 0 once
// it has sent them all.
pid_t StartHostileWatchService(int listener, const std::vector<Message>& messages,
                               const fs::path& marker) {
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    const int client = ::accept(listener, nullptr, nullptr);
    const timeval patience{20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    for (char byte = 0; ::recv(client, &byte, 1, 0) == 1 && byte != '\n';) {
    }
    for (const Message& m : messages) {
        std::vector<int> fds;
        for (int i = 0; i < m.descriptors; ++i) {
            fds.push_back(::open(marker.c_str(), O_RDONLY));
        }
        std::string bytes = m.bytes;
        iovec part{bytes.data(), bytes.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
        if (!fds.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* rights = CMSG_FIRSTHDR(&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(rights), fds.data(), fds.size() * sizeof(int));
        }
        if (::sendmsg(client, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            ::_exit(4);
        }
        for (const int fd : fds) {
            ::close(fd);
        }
        // Each its own message on the client's side too.
        ::usleep(20000);
    }
    ::_exit(0);
}

class HostileWatchAnswerTest : public ::testing::TestWithParam<HostileWatchAnswer> {};

TEST_P(HostileWatchAnswerTest, GivesOnlyWhatAWholeAnswerHolds) {
    const HostileWatchAnswer& c = GetParam();
    const TempDir dir("kova-answer-");
    const fs::path marker = dir / "marker";
    std::ofstream(marker) << "marker";
    const std::string path = (dir / "access.socket").string();
    const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const pid_t service = StartHostileWatchService(listener.get(), c.messages, marker);
    ASSERT_GT(service, 0);

    const std::string report = ReportOfChild(c.room, marker, [&] {
        const target::WatchServiceAnswer answer =
            target::AskWatchService(path, {1, target::WatchKind::Writes, {{0x1000, 8}}});
        // Each event's CPU, marked where its descriptor is not one the
        // service sent.
        std::string events;
        for (const target::WatchEvent& event : answer.events) {
            std::error_code error;
            const bool sent = fs::read_symlink("/proc/self/fd/" + std::to_string(event.fd.get()),
                                               error) == marker;
            events += std::to_string(event.cpu) + (sent ? " " : "? ");
        }
        return "[" + events + "] " +
               std::to_string(answer.refusal ? static_cast<int>(*answer.refusal) : -1) + ' ' +
               std::to_string(answer.openError.value_or(-1)) + ' ' +
               std::to_string(answer.connectError);
    });
    int status = -1;
    for (int waited = 0; waited < kClientBoundMs && ::waitpid(service, &status, WNOHANG) == 0;
         waited += 10) {
        ::usleep(10000);
    }
    if (status == -1) {
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
    }
    EXPECT_EQ(report, "[" + c.events + "] " + std::to_string(c.refusal) + ' ' +
                          std::to_string(c.openError) + " 0 0\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(WatchAnswers, HostileWatchAnswerTest, ::testing::ValuesIn(kWatchAnswers),
                         [](const auto& test) { return std::string(test.param.name); });

// The real service, stopped once it has served: the request waits in its
// socket, and the client gives up after its patience.
TEST(ServiceAnswer, AServiceThatStopsAnsweringDoesNotHoldTheCaller) {
    const TempDir dir("kova-answer-");
    const std::string path = (dir / "access.socket").string();
    ServiceProcess service(path, ::getegid());
    ASSERT_EQ(service.error(), "");
    ASSERT_TRUE(
        target::AskAccessService(path, {AccessWanted::Read, static_cast<std::uint32_t>(::getpid())})
            .files);
    ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
    const Asked asked = AskInChild(path, -1, dir / "none");
    ::kill(service.pid(), SIGCONT);
    ASSERT_TRUE(asked.returned);
    EXPECT_EQ(asked.connectError, 0);
    EXPECT_FALSE(asked.files);
    EXPECT_EQ(asked.refusal, kNone);
}

TEST(ServiceAnswer, AServiceThatStopsAnsweringDoesNotHoldAWatch) {
    const TempDir dir("kova-answer-");
    const std::string path = (dir / "access.socket").string();
    ServiceProcess service(path, ::getegid());
    ASSERT_EQ(service.error(), "");
    const target::WatchEventRequest request{static_cast<ProcessId>(::getpid()),
                                            target::WatchKind::Writes,
                                            {{reinterpret_cast<Address>(&service), 1}}};
    ASSERT_FALSE(target::AskWatchService(path, request).events.empty());
    ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
    const std::string report = ReportOfChild(-1, dir / "none", [&] {
        const target::WatchServiceAnswer answer = target::AskWatchService(path, request);
        return std::to_string(answer.events.size()) + ' ' +
               std::to_string(answer.refusal ? static_cast<int>(*answer.refusal) : -1) + ' ' +
               std::to_string(answer.connectError);
    });
    ::kill(service.pid(), SIGCONT);
    EXPECT_EQ(report, "0 -1 0 0\n");
}

// A socket path must fit the socket address with its terminating NUL: one
// that fills it is not tried at all, one a byte shorter is.
TEST(ServiceAnswer, ASocketPathThatFillsTheAddressIsNotTried) {
    const TempDir dir("kova-answer-");
    const std::string folder = dir.path().string() + "/";
    const std::size_t room = sizeof(sockaddr_un{}.sun_path);
    ASSERT_LT(folder.size(), room - 1);
    const struct {
        std::size_t length;
        int connectError;
    } cases[] = {{room, ENAMETOOLONG}, {room - 1, ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string path = folder + std::string(c.length - folder.size(), 's');
        const auto asked = target::AskAccessService(path, {AccessWanted::Read, 1});
        EXPECT_EQ(asked.connectError, c.connectError);
        EXPECT_FALSE(asked.files);
    }
}

}  // namespace
}  // namespace kova::test
