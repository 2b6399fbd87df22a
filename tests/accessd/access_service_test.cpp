// The access service against the requests a hostile or broken client can
// send: each is refused with the word that says why, nothing is passed, and
// the service goes on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accessd/access_service.h"
#include "target/access_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tools/demo_layout.h"

namespace kova::test {
namespace {

using target::AccessRefusal;
using target::AccessWanted;

std::string PidMaxText() {
    std::ifstream file("/proc/sys/kernel/pid_max");
    std::string text;
    file >> text;
    return text;
}

// A kernel thread's id; 0 when none is visible here.
pid_t SomeKernelThread() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 1));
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

// A child that names itself name (cut to 15 bytes, as the kernel keeps it)
// and waits to be killed, which it is when this object ends.
class NamedProcess {
  public:
    explicit NamedProcess(const std::string& name) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_SET_NAME, name.c_str());
            if (::write(ready[1], "", 1) != 1) {
                ::_exit(1);
            }
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char byte = 0;
        if (pid_ > 0 && ::read(ready[0], &byte, 1) != 1) {
            End();
        }
        ::close(ready[0]);
    }
    ~NamedProcess() { End(); }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    pid_t pid() const { return pid_; }

  private:
    void End() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }

    pid_t pid_ = 0;
};

// What a program started now prints: ls listing its own descriptors, those
// it was started with among them, each with the file it names.
std::string DescriptorsOfAStartedProgram() {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char program[] = "/bin/ls";
    char option[] = "-l";
    char folder[] = "/proc/self/fd/";
    char* argv[] = {program, option, folder, nullptr};
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, program, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; failed == 0 && (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    if (failed == 0) {
        ::waitpid(child, nullptr, 0);
    }
    return text;
}

class AccessServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("kova-accessd-");
        socket_ = new std::string((dir_->path() / "access.socket").string());
        service_ = new ServiceProcess(*socket_, ::getegid());
        demo_ = new DemoProcess();
    }
    static void TearDownTestSuite() {
        delete demo_;
        delete service_;
        delete socket_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_EQ(service_->error(), "");
        ASSERT_NE(demo_->pid(), 0) << demo_->error();
    }
    // After each hostile client: an honest one is still served.
    void TearDown() override { ExpectServed("r " + std::to_string(demo_->pid()) + "\n"); }

    static void ExpectServed(const std::string& request) {
        RawClient client(*socket_);
        ASSERT_EQ(client.connectError(), 0);
        ASSERT_TRUE(client.Send(request));
        int descriptors = 0;
        EXPECT_EQ(client.Answer(&descriptors), "ok") << request;
        EXPECT_EQ(descriptors, 2);
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::string* socket_ = nullptr;
    static inline ServiceProcess* service_ = nullptr;
    static inline DemoProcess* demo_ = nullptr;
};

struct HostileCase {
    const char* name;
    std::function<std::vector<std::string>()> parts;  // sent one after the other
    const char* answer;
};

const HostileCase kHostile[] = {
    {"EmptyLine", [] { return std::vector<std::string>{"\n"}; }, "malformed"},
    {"NothingThenEnd", [] { return std::vector<std::string>{}; }, "malformed"},
    {"Text", [] { return std::vector<std::string>{"hello\n"}; }, "malformed"},
    {"BinaryBytes", [] { return std::vector<std::string>{std::string("\0\x01r 1\n", 6)}; },
     "malformed"},
    {"UnknownAccess", [] { return std::vector<std::string>{"x 1\n"}; }, "malformed"},
    {"CapitalAccess", [] { return std::vector<std::string>{"R 1\n"}; }, "malformed"},
    {"LeadingBlank", [] { return std::vector<std::string>{" r 1\n"}; }, "malformed"},
    {"MoreAfterTheLine", [] { return std::vector<std::string>{"r 1\nr 1\n"}; }, "malformed"},
    {"Negative", [] { return std::vector<std::string>{"r -5\n"}; }, "bad-process-id"},
    {"Zero", [] { return std::vector<std::string>{"r 0\n"}; }, "bad-process-id"},
    {"PidMax", [] { return std::vector<std::string>{"r " + PidMaxText() + "\n"}; },
     "bad-process-id"},
    {"Huge", [] { return std::vector<std::string>{"r 99999999999999999999\n"}; }, "bad-process-id"},
    {"Plus", [] { return std::vector<std::string>{"r +5\n"}; }, "bad-process-id"},
    {"TwoBlanks", [] { return std::vector<std::string>{"r  5\n"}; }, "bad-process-id"},
    {"TrailingBlank", [] { return std::vector<std::string>{"r 5 \n"}; }, "bad-process-id"},
    {"LeadingZero", [] { return std::vector<std::string>{"r 05\n"}; }, "bad-process-id"},
    {"Hex", [] { return std::vector<std::string>{"r 0x10\n"}; }, "bad-process-id"},
    {"Oversized", [] { return std::vector<std::string>{std::string(4096, '1')}; }, "too-long"},
    {"LongWithoutEnd",
     [] {
         return std::vector<std::string>{"r " + std::string(target::kMaxRequestLength - 2, '1')};
     },
     "too-long"},
    {"GoneProcess",
     [] { return std::vector<std::string>{"r " + std::to_string(ReapedChildPid()) + "\n"}; },
     "no-process"},
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileRequestTest : public AccessServiceTest,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRequestTest, IsRefusedWithNothingPassed) {
    RawClient client(*socket_);
    ASSERT_EQ(client.connectError(), 0);
    for (const std::string& part : GetParam().parts()) {
        ASSERT_TRUE(client.Send(part));
    }
    client.EndSending();
    int descriptors = -1;
    EXPECT_EQ(client.Answer(&descriptors), GetParam().answer);
    EXPECT_EQ(descriptors, 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, HostileRequestTest, ::testing::ValuesIn(kHostile),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(AccessServiceTest, ARequestSplitAcrossWritesIsServed) {
    RawClient client(*socket_);
    const std::string pid = std::to_string(demo_->pid());
    for (const std::string& part :
         {std::string("w"), std::string(" "), pid.substr(0, 1), pid.substr(1), std::string("\n")}) {
        ASSERT_TRUE(client.Send(part));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    int descriptors = 0;
    EXPECT_EQ(client.Answer(&descriptors), "ok");
    EXPECT_EQ(descriptors, 2);
}

// The limit holds for the whole line, not for each piece of it: a line that
// runs past it with its end in a later piece is as long as one sent whole.
TEST_F(AccessServiceTest, ALineTooLongIsRefusedHoweverItArrives) {
    RawClient client(*socket_);
    ASSERT_TRUE(client.Send("r "));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.Send(std::string(target::kMaxRequestLength - 2, '1') + "\n"));
    int descriptors = -1;
    EXPECT_EQ(client.Answer(&descriptors), "too-long");
    EXPECT_EQ(descriptors, 0);
}

// A process that has ended but is not yet reaped still has its folder; its
// memory file is gone (ESRCH), and it is no process to be served.
TEST_F(AccessServiceTest, AnEndedProcessNotYetReapedIsNoProcess) {
    const test::UnreapedChild zombie;
    ASSERT_GT(zombie.pid(), 0);
    RawClient client(*socket_);
    ASSERT_TRUE(client.Send("r " + std::to_string(zombie.pid()) + "\n"));
    int descriptors = -1;
    const std::string answer = client.Answer(&descriptors);
    EXPECT_EQ(answer, "no-process");
    EXPECT_EQ(descriptors, 0);
}

// A connection whose peer cannot be told (no socket at all) is no member's.
TEST(ServeClient, APeerItCannotTellIsNoMember) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const FileDescriptor reading(ends[0]);
    const FileDescriptor writing(ends[1]);
    const accessd::ServiceSettings settings{::getegid(), "/proc", 100};
    EXPECT_EQ(accessd::ServeClient(writing.get(), settings), "not-member");
}

TEST_F(AccessServiceTest, AClientThatLeavesMidRequestLeavesTheServiceServing) {
    RawClient client(*socket_);
    ASSERT_TRUE(client.Send("r 12"));
    client.Close();
}

TEST_F(AccessServiceTest, AProcessThatEndsBetweenTheRequestAndTheOpenIsNoProcess) {
    DemoProcess doomed;
    ASSERT_NE(doomed.pid(), 0) << doomed.error();
    RawClient client(*socket_);
    ASSERT_TRUE(client.Send("r " + std::to_string(doomed.pid())));
    doomed.Kill();
    ASSERT_TRUE(client.Send("\n"));
    int descriptors = -1;
    EXPECT_EQ(client.Answer(&descriptors), "no-process");
    EXPECT_EQ(descriptors, 0);
}

// A process may name itself anything, ')' and numbers included: the fields
// after the name are those after its last ')', and the process is served as
// any other. (Read from the first ')' of the first name, the flags would be
// -1, every flag set: a kernel thread.)
TEST_F(AccessServiceTest, AProcessIsServedWhateverItsName) {
    for (const char* name : {")1 1 1 1 1 1 -1", "x) S 1 1 1 1 1", ")", "(", ") (", "a b"}) {
        SCOPED_TRACE(name);
        const NamedProcess process(name);
        ASSERT_GT(process.pid(), 0);
        std::ifstream comm("/proc/" + std::to_string(process.pid()) + "/comm");
        std::string named;
        std::getline(comm, named);
        ASSERT_EQ(named, name);
        ExpectServed("r " + std::to_string(process.pid()) + "\n");
    }
}

TEST_F(AccessServiceTest, AKernelThreadIsRefused) {
    const pid_t thread = SomeKernelThread();
    if (thread == 0) {
        GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
    }
    RawClient client(*socket_);
    ASSERT_TRUE(client.Send("r " + std::to_string(thread) + "\n"));
    int descriptors = -1;
    EXPECT_EQ(client.Answer(&descriptors), "kernel-thread");
    EXPECT_EQ(descriptors, 0);
}

TEST_F(AccessServiceTest, AnAbandonedClientTimesOutAndTheNextIsServed) {
    RawClient silent(*socket_);
    ASSERT_EQ(silent.connectError(), 0);
    ExpectServed("r " + std::to_string(demo_->pid()) + "\n");
    int descriptors = -1;
    EXPECT_EQ(silent.Answer(&descriptors), "timeout");
    EXPECT_EQ(descriptors, 0);
}

// The programs' side of the exchange.
TEST_F(AccessServiceTest, TheClientGetsTheProcesssFilesOrTheRefusal) {
    target::ServiceAnswer answer = target::AskAccessService(
        *socket_, {AccessWanted::Read, static_cast<std::uint32_t>(demo_->pid())});
    ASSERT_TRUE(answer.files);
    char marker[16] = {};
    ASSERT_EQ(::pread(answer.files->mem.get(), marker, sizeof marker, demo::kReadOnlyPage),
              static_cast<ssize_t>(sizeof marker));
    EXPECT_EQ(std::string_view(marker, sizeof marker), demo::kReadOnlyMarker.substr(0, 16));
    char maps[4096] = {};
    ASSERT_GT(::read(answer.files->maps.get(), maps, sizeof maps - 1), 0);
    EXPECT_NE(std::string_view(maps).find("10000000-10001000 r--p"), std::string_view::npos)
        << maps;

    answer = target::AskAccessService(
        *socket_, {AccessWanted::Read, static_cast<std::uint32_t>(ReapedChildPid())});
    EXPECT_FALSE(answer.files);
    EXPECT_EQ(answer.refusal, AccessRefusal::NoProcess);

    answer =
        target::AskAccessService((dir_->path() / "none").string(),
                                 {AccessWanted::Read, static_cast<std::uint32_t>(demo_->pid())});
    EXPECT_FALSE(answer.files);
    EXPECT_EQ(answer.connectError, ENOENT);
}

// The memory file is opened for the access asked: a read grant cannot
// write, a write grant can.
TEST_F(AccessServiceTest, OnlyAWriteGrantWrites) {
    const std::uint64_t address = demo::kReadWritePage + 0x30;
    const struct {
        AccessWanted wanted;
        bool writes;
    } cases[] = {{AccessWanted::Read, false}, {AccessWanted::ReadWrite, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writes ? "write" : "read");
        const target::ServiceAnswer answer = target::AskAccessService(
            *socket_, {c.wanted, static_cast<std::uint32_t>(demo_->pid())});
        ASSERT_TRUE(answer.files);
        const int mem = answer.files->mem.get();
        std::uint8_t byte = 0;
        ASSERT_EQ(::pread(mem, &byte, 1, static_cast<off_t>(address)), 1);
        // The byte that is there, written back.
        const ssize_t written = ::pwrite(mem, &byte, 1, static_cast<off_t>(address));
        if (c.writes) {
            EXPECT_EQ(written, 1);
        } else {
            EXPECT_EQ(written, -1);
            EXPECT_EQ(errno, EBADF);
        }
    }
}

// What the service passes it does not keep: once it has moved on to the
// next client, it holds no file of the processes it opened before.
TEST_F(AccessServiceTest, TheServiceKeepsNoFileItPassed) {
    const std::string pid = std::to_string(demo_->pid());
    ExpectServed("r " + pid + "\n");
    ExpectServed("w " + pid + "\n");
    // One client after the other: by this one's answer, the grants are done.
    RawClient next(*socket_);
    ASSERT_TRUE(next.Send("r 0\n"));
    ASSERT_EQ(next.Answer(), "bad-process-id");
    std::string kept;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(service_->pid()) + "/fd")) {
        std::error_code error;
        const std::string file = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && file.starts_with("/proc/" + pid + "/")) {
            kept += file + " ";
        }
    }
    EXPECT_EQ(kept, "");
}

// The files the programs get from the service do not pass into a program
// they start. (As a check that the listing shows what a start passes on, a
// file opened without close-on-exec shows there.)
TEST_F(AccessServiceTest, TheFilesTheClientGetsStayOutOfAProgramItStarts) {
    const std::string folder = "/proc/" + std::to_string(demo_->pid());
    const target::ServiceAnswer answer = target::AskAccessService(
        *socket_, {AccessWanted::Read, static_cast<std::uint32_t>(demo_->pid())});
    ASSERT_TRUE(answer.files);
    const FileDescriptor passedOn(::open((folder + "/status").c_str(), O_RDONLY));
    ASSERT_TRUE(passedOn);
    const std::string listed = DescriptorsOfAStartedProgram();
    EXPECT_NE(listed.find(folder + "/status"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(folder + "/mem"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(folder + "/maps"), std::string::npos) << listed;
}

TEST_F(AccessServiceTest, TheSocketIsTheGroupsAlone) {
    struct stat socket {};
    ASSERT_EQ(::stat(socket_->c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0660u);
    EXPECT_EQ(socket.st_gid, ::getegid());
}

}  // namespace
}  // namespace kova::test
