// A watch through the installed access service: a member of the group kova
// gets the breakpoint events of a process of root's, and they count that
// process's writes; an outsider gets none; and the service refuses any other
// kind of event, whoever asks. The service runs each way it runs on a
// machine like this one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/file_descriptor.h"
#include "tests/installed/installed_package.h"
#include "tests/installed/installed_service.h"
#include "tests/installed/program.h"
#include "tests/installed/service_rights.h"
#include "tests/installed/test_user.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"

namespace kova::test {

void PrintTo(ServiceStart how, std::ostream* out);

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The accounts of the access test; tools/package/installed-tests.sh removes
// them should a run be killed before its clean-up.
constexpr const char* kMember = "kova-check-member";
constexpr const char* kOutsider = "kova-check-other";

constexpr milliseconds kPatience(20000);

// Root's process: the watch writer, and the address of its value.
class Writer : public ChildProcess {
  public:
    Writer() : ChildProcess(KOVA_WATCH_WRITER, {}, {}, 0, Output::Lines) {
        std::istringstream fields(line());
        pid_t pid = 0;
        fields >> pid >> value_;
    }
    // In hex, as the watch client takes it.
    const std::string& value() const { return value_; }
    bool Do(const std::string& command) {
        return Send(command + "\n") && ReadLine() == std::optional<std::string>("done");
    }

  private:
    std::string value_;
};

std::string ReadWhole(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class WatchEndToEnd : public ::testing::TestWithParam<ServiceStart> {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingInstallation(), "");
        kovaGroup_ = ::getgrnam(kServiceGroup)->gr_gid;
        ASSERT_NE(writer_.pid(), 0) << writer_.error();
        ASSERT_NE(writer_.value(), "");
        // The users reach their homes and the client through the test's
        // folder, and see nothing else in it.
        const fs::perms passage =
            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(dir_.path(), passage);
        fs::create_directory(dir_ / "users");
        fs::permissions(dir_ / "users", passage);
        for (const auto& [from, to] :
             {std::pair{KOVA_WATCH_CLIENT, client_}, std::pair{KOVA_FIND_CLIENT, finder_}}) {
            fs::copy_file(from, to);
            fs::permissions(to, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        }
        member_ = std::make_unique<TestUser>(kMember, std::vector<std::string>{kServiceGroup},
                                             dir_ / "users" / kMember);
        outsider_ = std::make_unique<TestUser>(kOutsider, std::vector<std::string>{},
                                               dir_ / "users" / kOutsider);
        ASSERT_EQ(member_->error(), "");
        ASSERT_EQ(outsider_->error(), "");
    }

    // The user's watch on root's writer while it writes writes times, and
    // the kernel writes there, for its reads, 100 times, which a watch of
    // user space does not count: the client's output once it has ended.
    // client: the watch client, or the find client (which says "started"
    // where the other says "enabled").
    std::string WatchAs(const TestUser& user, int writes, const fs::path& program = {}) {
        const bool finds = !program.empty();
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) {
            return "no pipe";
        }
        const FileDescriptor reading(go[0]);
        const FileDescriptor writing(go[1]);
        const fs::path output = dir_ / (user.name() + (finds ? "-find.log" : "-watch.log"));
        const std::string ready = finds ? "started\n" : "enabled\n";
        Program client(Launch{
            .argv = {(finds ? program : client_).string(), kAccessSocket,
                     std::to_string(writer_.pid()), writer_.value()},
            .environment = user.Environment(),
            .directory = user.home().string(),
            .output = output.string(),
            .descriptors = {reading.get()},
            .prepare = user.Become(),
        });
        if (client.pid() == 0) {
            return "did not start: " + client.error();
        }
        // Counting once the client says so, or not at all once it has ended.
        std::optional<int> ended;
        WaitUntil(
            [&] {
                ended = client.WaitForExit(milliseconds(0));
                return ended || ReadWhole(output).find(ready) != std::string::npos;
            },
            kPatience);
        if (!ended) {
            if (!writer_.Do("k 100") || !writer_.Do("w " + std::to_string(writes))) {
                return "the writer did not write";
            }
            if (::write(writing.get(), "g", 1) != 1) {
                return "the client took no word";
            }
            ended = client.WaitForExit(kPatience);
        }
        return ReadWhole(output) + (ExitedCleanly(ended) ? "" : DescribeStatus(ended) + "\n");
    }

    TempDir dir_{"kova-installed-watch-"};
    fs::path client_ = dir_ / "watch_client";
    fs::path finder_ = dir_ / "find_client";
    Writer writer_;  // root's, from the build tree
    gid_t kovaGroup_ = 0;
    std::unique_ptr<TestUser> member_;
    std::unique_ptr<TestUser> outsider_;
};

TEST_P(WatchEndToEnd, AMembersWatchCountsRootsProcesssWritesAndAnOutsiderGetsNone) {
    InstalledService service(GetParam(), kovaGroup_, dir_ / "accessd.log");
    ASSERT_EQ(service.error(), "");

    const std::string watched = WatchAs(*member_, 1000);
    EXPECT_NE(watched.find("events: "), std::string::npos) << watched;
    EXPECT_NE(watched.find("\ncount: 1000\n"), std::string::npos) << watched;
    std::cout << kMember << ": " << watched;
    const pid_t serving = service.ServingPid();
    EXPECT_NE(serving, 0) << "no service process after the member's watch";
    if (serving != 0) {
        EXPECT_EQ(ProcessRights(serving), ServiceRights()) << "after serving the watch";
    }

    // The socket is the group's: an outsider does not reach the service.
    const std::string refused = WatchAs(*outsider_, 10);
    EXPECT_EQ(refused, "unanswered: " + std::to_string(EACCES) + "\n");
    std::cout << kOutsider << ": " << refused;

    EXPECT_EQ(service.Stop(), "");
    if (HasFailure()) {
        std::cout << "the end of the service's log (refusals only):" << service.LogTail() << "\n";
    }
}

// What the window's Find What Writes does, as a member: the one instruction
// of root's process that writes the value, in its module, each write
// counted; the outsider's find is denied.
TEST_P(WatchEndToEnd, AMemberFindsWhatWritesInRootsProcessAndAnOutsiderIsDenied) {
    InstalledService service(GetParam(), kovaGroup_, dir_ / "accessd.log");
    ASSERT_EQ(service.error(), "");

    const std::string found = WatchAs(*member_, 1000, finder_);
    std::cout << kMember << ": " << found;
    EXPECT_NE(found.find("\nfound: 1000 watch_writer+"), std::string::npos) << found;
    EXPECT_NE(found.find(" | mov qword ptr ["), std::string::npos) << found;
    EXPECT_EQ(std::count(found.begin(), found.end(), '|'), 1) << "one instruction: " << found;
    EXPECT_NE(found.find("\nlost: 0\n"), std::string::npos) << found;

    const std::string refused = WatchAs(*outsider_, 10, finder_);
    EXPECT_EQ(refused, "failed: denied\n");
    std::cout << kOutsider << ": " << refused;

    EXPECT_EQ(service.Stop(), "");
    if (HasFailure()) {
        std::cout << "the end of the service's log (refusals only):" << service.LogTail() << "\n";
    }
}

// Root is served whatever it asks; what it asks beyond a watch's breakpoints
// is refused all the same.
TEST_P(WatchEndToEnd, TheServiceRefusesAnyOtherKindOfEvent) {
    InstalledService service(GetParam(), kovaGroup_, dir_ / "accessd.log");
    ASSERT_EQ(service.error(), "");
    const std::string pid = std::to_string(writer_.pid());
    const std::string piece = " " + writer_.value() + ":8";
    const struct {
        const char* what;
        std::string line;
        const char* answer;
    } requests[] = {
        {"a hardware counter", "e " + pid + " 0 u 2" + piece, "not-breakpoint"},
        {"a software event", "e " + pid + " 1 u 2" + piece, "not-breakpoint"},
        {"a tracepoint", "e " + pid + " 2 u 2" + piece, "not-breakpoint"},
        {"a raw event", "e " + pid + " 4 u 2" + piece, "not-breakpoint"},
        {"the kernel counted", "e " + pid + " 5 uk 2" + piece, "not-user-scope"},
        {"a breakpoint on execution", "e " + pid + " 5 u 4" + piece, "not-watch-kind"},
        {"a kernel address", "e " + pid + " 5 u 2 ffffffff81000000:8", "not-user-address"},
        {"a watch, for comparison", "e " + pid + " 5 u 2" + piece, "ok "},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.what);
        RawClient client(kAccessSocket);
        ASSERT_EQ(client.connectError(), 0);
        ASSERT_TRUE(client.Send(request.line + "\n"));
        int descriptors = -1;
        const std::string answer = client.Answer(&descriptors);
        if (std::string_view(request.answer) == "ok ") {
            EXPECT_TRUE(answer.starts_with("ok ")) << answer;
        } else {
            EXPECT_EQ(answer, request.answer);
            EXPECT_EQ(descriptors, 0);
        }
    }
    EXPECT_EQ(service.Stop(), "");
}

std::string StartName(const ::testing::TestParamInfo<ServiceStart>& start) {
    return Describe(start.param);
}

INSTANTIATE_TEST_SUITE_P(Starts, WatchEndToEnd, ::testing::ValuesIn(ServiceStartsHere()),
                         StartName);

}  // namespace
}  // namespace kova::test
