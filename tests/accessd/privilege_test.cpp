// Real privilege: a process of root's, an unprivileged user, and the access
// service between them, for its memory and for a watch on it. Needs root to set the scene (CI runs
// as root).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/accessd/client_run.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tools/demo_layout.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;

// Ids nobody on a test machine has: the user, and the service's group.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54320;

std::uint8_t PeekAsRoot(pid_t pid, std::uint64_t address) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    std::uint8_t byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(address)), 1);
    ::close(fd);
    return byte;
}

// Someone the service is to refuse, and why they might pass for a member.
struct Outsider {
    const char* what;
    Credentials who;
};

class PrivilegeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "sets up a user and a root-owned target: run as root (CI does)";
        }
        ASSERT_NE(demo_.pid(), 0) << demo_.error();
        // The user must reach the client and the socket's folder.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        fs::copy_file(KOVA_ACCESS_CLIENT, client_);
        fs::permissions(client_, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    }

    // With the socket's mode widened by hand, outsiders connect: the service's
    // own check of the peer's credentials refuses each of them, and passes
    // nothing.
    void ExpectRefusedByTheService(gid_t group, const std::vector<Outsider>& outsiders) {
        ServiceProcess service(socket_, group);
        ASSERT_EQ(service.error(), "");
        ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
        const std::uint64_t target = demo::kReadWritePage + 0x20;
        const std::uint8_t before = PeekAsRoot(demo_.pid(), target);
        for (const Outsider& outsider : outsiders) {
            SCOPED_TRACE(outsider.what);
            auto lines = RunClientAs(outsider.who, client_, socket_, demo_.pid(), before ^ 0xFF);
            EXPECT_EQ(lines["status"], "0");
            EXPECT_EQ(lines["connect"], "0");
            EXPECT_EQ(lines["answer"], "not-member 0");
            EXPECT_EQ(lines["watch-answer"], "not-member");
            EXPECT_EQ(lines["read-open"], "no");
            EXPECT_EQ(lines["write-open"], "no");
            EXPECT_EQ(PeekAsRoot(demo_.pid(), target), before);
        }
    }

    TempDir dir_{"kova-privilege-"};
    fs::path client_ = dir_ / "access_client";
    std::string socket_ = (dir_ / "access.socket").string();
    DemoProcess demo_;  // root's
};

TEST_F(PrivilegeTest, WithoutTheServiceTheUserCannotOpenRootsProcess) {
    auto lines = RunClientAs({kUser, kUser, {kGroup}}, client_, socket_, demo_.pid(), 0x5A);
    EXPECT_EQ(lines["status"], "0");
    EXPECT_EQ(lines["connect"], std::to_string(ENOENT));
    EXPECT_EQ(lines["read-open"], "no");
    EXPECT_EQ(lines["write-open"], "no");
}

// A member by a supplementary group, among few or many (more than the
// service first asks the kernel for), and one whose primary group is the
// service's and who has no other; and root, served in no group of the
// service's.
TEST_F(PrivilegeTest, AMemberReadsAndWritesRootsProcessThroughTheService) {
    ServiceProcess service(socket_, kGroup);
    ASSERT_EQ(service.error(), "");
    const std::uint64_t target = demo::kReadWritePage + 0x20;
    std::vector<gid_t> manyGroups;
    for (gid_t group = 60000; group < 60100; ++group) {
        manyGroups.push_back(group);
    }
    manyGroups.push_back(kGroup);
    const struct {
        const char* what;
        Credentials who;
    } members[] = {
        {"supplementary", {kUser, kUser, {kGroup}}},
        {"supplementary, among many", {kUser, kUser, manyGroups}},
        {"primary", {kUser, kGroup, {}}},
        {"root", {0, kUser, {}}},
    };
    for (const auto& member : members) {
        SCOPED_TRACE(member.what);
        const std::uint8_t byte = static_cast<std::uint8_t>(PeekAsRoot(demo_.pid(), target) ^ 0xFF);
        auto lines = RunClientAs(member.who, client_, socket_, demo_.pid(), byte);
        EXPECT_EQ(lines["status"], "0");
        EXPECT_EQ(lines["connect"], "0");
        EXPECT_EQ(lines["answer"], "ok 2");
        EXPECT_TRUE(lines["watch-answer"].starts_with("ok ")) << lines["watch-answer"];
        EXPECT_EQ(lines["read-open"], "yes");
        EXPECT_EQ(lines["marker"], demo::kReadOnlyMarker);
        EXPECT_EQ(lines["read-mode"], "r");  // a read asks the service for no more
        EXPECT_EQ(lines["write-open"], "yes");
        EXPECT_EQ(lines["written"], "1");
        EXPECT_EQ(PeekAsRoot(demo_.pid(), target), byte);
    }
}

TEST_F(PrivilegeTest, ANonMemberIsRefusedTheConnection) {
    ServiceProcess service(socket_, kGroup);
    ASSERT_EQ(service.error(), "");
    const std::uint64_t target = demo::kReadWritePage + 0x20;
    const std::uint8_t before = PeekAsRoot(demo_.pid(), target);

    auto lines = RunClientAs({kUser, kUser, {}}, client_, socket_, demo_.pid(), before ^ 0xFF);
    EXPECT_EQ(lines["status"], "0");
    EXPECT_EQ(lines["connect"], std::to_string(EACCES));
    EXPECT_EQ(lines["read-open"], "no");
    EXPECT_EQ(lines["write-open"], "no");
    EXPECT_EQ(PeekAsRoot(demo_.pid(), target), before);
}

// An outsider is refused whatever its ids look like.
TEST_F(PrivilegeTest, ANonMemberPastTheSocketsModeIsRefusedByTheService) {
    ExpectRefusedByTheService(
        kGroup, {
                    {"no groups", {kUser, kUser, {}}},
                    {"uid equal to the group's id", {kGroup, kUser, {}}},
                    {"other supplementary groups", {kUser, kUser, {kUser + 1, kGroup + 2}}},
                    {"root's group as the primary one", {kUser, 0, {}}},
                    {"root's group as a supplementary one", {kUser, kUser, {0}}},
                });
}

// A service for root's group (0) counts only the groups the peer has: an
// outsider with fewer supplementary groups than the service first asks the
// kernel for, or none, is no member of it.
TEST_F(PrivilegeTest, AServiceForRootsGroupRefusesOutsiders) {
    ExpectRefusedByTheService(0, {
                                     {"no groups", {kUser, kUser, {}}},
                                     {"a few other groups", {kUser, kUser, {kGroup, kGroup + 1}}},
                                 });
}

// Where /proc hides other users' processes, the kernel turns the direct
// open away before any ptrace check. Mounted hidepid=noaccess, root's
// process folder is there but may not be entered (EPERM): a refusal, and the
// member gets the process through the service. Mounted hidepid=invisible,
// there is no such folder (ENOENT): a process the programs cannot see is
// not one they ask the service for.
TEST_F(PrivilegeTest, AMemberWhoseProcHidesRootsProcessesAsksOnlyWhenRefused) {
    ServiceProcess service(socket_, kGroup);
    ASSERT_EQ(service.error(), "");
    const fs::path proc = dir_ / "proc";
    fs::create_directory(proc);
    fs::permissions(proc, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const pid_t probe = ::fork();
    if (probe == 0) {
        ::_exit(MountOwnProc({"hidepid=noaccess", proc}) ? 0 : 1);
    }
    int probed = -1;
    ::waitpid(probe, &probed, 0);
    if (probed != 0) {
        GTEST_SKIP() << "this process cannot mount a proc file system of its own";
    }
    const std::uint64_t target = demo::kReadWritePage + 0x20;
    const struct {
        const char* options;
        bool served;
    } mounts[] = {
        {"hidepid=noaccess", true},
        {"hidepid=invisible", false},
    };
    for (const auto& mount : mounts) {
        SCOPED_TRACE(mount.options);
        const std::uint8_t before = PeekAsRoot(demo_.pid(), target);
        const std::uint8_t byte = static_cast<std::uint8_t>(before ^ 0xFF);
        auto lines = RunClientAs({kUser, kUser, {kGroup}}, client_, socket_, demo_.pid(), byte,
                                 ProcMount{mount.options, proc});
        EXPECT_EQ(lines["status"], "0");
        EXPECT_EQ(lines["answer"], "ok 2");
        const char* opened = mount.served ? "yes" : "no";
        EXPECT_EQ(lines["read-open"], opened);
        EXPECT_EQ(lines["write-open"], opened);
        EXPECT_EQ(PeekAsRoot(demo_.pid(), target), mount.served ? byte : before);
    }
}

}  // namespace
}  // namespace kova::test
