// The access service serves a process whose main thread has ended as any
// other: a member of its group who may not trace root's process reads and
// writes it through the files the service passes, which come from a thread
// that still runs. Once no thread runs, there is nothing to serve. Needs
// root to set the scene (CI runs as root).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/accessd/client_run.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tests/target/leaderless_process.h"
#include "tools/demo_layout.h"

namespace kova::test {
namespace {

namespace fs = std::filesystem;

// Ids nobody on a test machine has: the user, and the service's group.
constexpr uid_t kUser = 54331;
constexpr gid_t kGroup = 54330;

class LeaderlessService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "sets up a user and a root-owned target: run as root (CI does)";
        }
        ASSERT_NE(target_.pid(), 0) << target_.error();
        // The user must reach the client and the socket's folder.
        const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(dir_.path(), open);
        fs::copy_file(KOVA_ACCESS_CLIENT, client_);
        fs::permissions(client_, open);
        service_.emplace(socket_, kGroup);
        ASSERT_EQ(service_->error(), "");
    }

    TempDir dir_{"kova-leaderless-service-"};
    fs::path client_ = dir_ / "access_client";
    std::string socket_ = (dir_ / "access.socket").string();
    std::optional<ServiceProcess> service_;
    LeaderlessProcess target_;  // root's
};

TEST_F(LeaderlessService, AMemberReadsAndWritesItThroughTheService) {
    const std::vector<std::uint8_t> before = target_.ReadWritePage();
    ASSERT_EQ(before.size(), kPageSize);
    const auto byte = static_cast<std::uint8_t>(before[0x20] ^ 0xFF);
    auto lines = RunClientAs({kUser, kUser, {kGroup}}, client_, socket_, target_.pid(), byte);
    EXPECT_EQ(lines["status"], "0");
    EXPECT_EQ(lines["answer"], "ok 2");
    EXPECT_EQ(lines["read-open"], "yes");
    EXPECT_EQ(lines["marker"], demo::kReadOnlyMarker);
    EXPECT_EQ(lines["write-open"], "yes");
    EXPECT_EQ(lines["written"], "1");
    const std::vector<std::uint8_t> after = target_.ReadWritePage();
    ASSERT_EQ(after.size(), kPageSize);
    EXPECT_EQ(after[0x20], byte);
}

TEST_F(LeaderlessService, OnceNoThreadRunsThereIsNothingToServe) {
    target_.CloseStdin();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(target_.pid()), &info, WEXITED | WNOWAIT), 0);
    auto lines = RunClientAs({kUser, kUser, {kGroup}}, client_, socket_, target_.pid(), 0x5A);
    EXPECT_EQ(lines["status"], "0");
    EXPECT_EQ(lines["read-open"], "no");
    EXPECT_EQ(lines["write-open"], "no");
}

}  // namespace
}  // namespace kova::test
