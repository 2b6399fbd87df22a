// The access service end to end, as users meet it: the installed kova, run
// by a member of the group kova on a display only the test users reach,
// opens a process of root's through the installed service, jumps to its
// read-write page and writes a byte there, which root then reads from the
// process's memory; run by a user outside the group, it finds no such
// process. The service runs each way it runs on a machine like this one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "tests/installed/display_driver.h"
#include "tests/installed/installed_package.h"
#include "tests/installed/installed_service.h"
#include "tests/installed/kova_window.h"
#include "tests/installed/service_rights.h"
#include "tests/installed/test_user.h"
#include "tests/installed/virtual_display.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tools/demo_layout.h"

namespace kova::test {

// The way the service starts, in a test's name and messages.
void PrintTo(ServiceStart how, std::ostream* out) {
    *out << Describe(how);
}

namespace {

namespace fs = std::filesystem;

// The two test accounts; tools/package/installed-tests.sh removes them too
// should a run be killed before its clean-up.
constexpr const char* kMember = "kova-check-member";
constexpr const char* kOutsider = "kova-check-other";

// The demo target's read-write page; its first byte is 'K' until written.
constexpr std::uint64_t kPage = demo::kReadWritePage;

// The byte there as root reads it; -1 when it cannot.
int PeekAsRoot(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::uint8_t byte = 0;
    const bool read = fd >= 0 && ::pread(fd, &byte, 1, static_cast<off_t>(kPage)) == 1;
    if (fd >= 0) {
        ::close(fd);
    }
    return read ? byte : -1;
}

// Upper-case hex digits, as the prompts take them and the caption shows them.
std::string Hex(unsigned value, int width = 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", width, value);
    return text;
}

class AccessEndToEnd : public ::testing::TestWithParam<ServiceStart> {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingInstallation(), "");
        kovaGroup_ = ::getgrnam(kServiceGroup)->gr_gid;
        ASSERT_NE(demo_.pid(), 0) << demo_.error();
        // The users reach their homes through the test's folder, and see
        // nothing else in it.
        const fs::perms passage =
            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(dir_.path(), passage);
        fs::create_directory(dir_ / "users");
        fs::permissions(dir_ / "users", passage);

        display_ =
            std::make_unique<VirtualDisplay>(dir_.path(), VirtualDisplay::Access::kCookieHolders);
        ASSERT_EQ(display_->error(), "");
        driver_ = std::make_unique<DisplayDriver>(display_->ClientEnvironment());
        ASSERT_EQ(driver_->error(), "");
        member_ = std::make_unique<TestUser>(kMember, std::vector<std::string>{kServiceGroup},
                                             dir_ / "users" / kMember);
        outsider_ = std::make_unique<TestUser>(kOutsider, std::vector<std::string>{},
                                               dir_ / "users" / kOutsider);
        for (const TestUser* user : {member_.get(), outsider_.get()}) {
            ASSERT_EQ(user->error(), "");
            ASSERT_TRUE(user->Give(display_->authority(), ".Xauthority")) << user->name();
        }
    }

    // The installed kova as the user: its ids and groups, no capability, a
    // clean environment, its home for a working folder.
    Launch AsUser(const TestUser& user) const {
        std::vector<std::string> environment = user.Environment();
        environment.insert(
            environment.end(),
            {"LANG=C.UTF-8", "DISPLAY=" + display_->name(),
             "XAUTHORITY=" + (user.home() / ".Xauthority").string(), "QT_QPA_PLATFORM=xcb"});
        return Launch{.argv = {kInstalledKova},
                      .environment = environment,
                      .directory = user.home().string(),
                      .output = (dir_ / (user.name() + ".log")).string(),
                      .prepare = user.Become()};
    }

    // The member chooses the demo target by its id; it maps pages above
    // 4 GiB, so it opens in the 64-bit view. The member switches to the
    // 32-bit one (Ctrl+D), jumps to its last region there, the read-write
    // page, and writes the byte at its start.
    void MemberWrites(std::uint8_t byte) {
        SCOPED_TRACE(kMember);
        KovaWindow window(*driver_, AsUser(*member_));
        ASSERT_EQ(window.error(), "");
        window.Press("ctrl+n");
        ASSERT_TRUE(window.Answer("NT$", Hex(demo_.pid())))
            << "no Open Process NT prompt, or it stayed open";
        window.Press("End");
        const std::string chosen = "KOVA System(" + Hex(demo_.pid(), 8) + ")";
        ASSERT_TRUE(window.WaitForCaption(chosen))
            << "caption '" << window.Caption() << "': the demo target was not chosen";
        window.Press("ctrl+d");
        window.Press("ctrl+j");
        window.Press("End");
        window.Press("ctrl+e");
        ASSERT_TRUE(window.Answer("Edit Hex", ""))
            << "no Edit Hex prompt for the address, or it stayed open";
        ASSERT_TRUE(window.Answer("Edit Hex", Hex(byte, 2)))
            << "no Edit Hex prompt for the bytes, or it stayed open";
        EXPECT_TRUE(
            WaitUntil([&] { return PeekAsRoot(demo_.pid()) == byte; }, std::chrono::seconds(20)))
            << "root reads " << Hex(static_cast<unsigned>(PeekAsRoot(demo_.pid())), 2)
            << " at the page's start, not the " << Hex(byte, 2) << " written";
        std::cout << kMember << ": caption '" << chosen << "'; wrote " << Hex(byte, 2) << " at "
                  << Hex(static_cast<unsigned>(kPage)) << ", root reads "
                  << Hex(static_cast<unsigned>(PeekAsRoot(demo_.pid())), 2) << "\n";
        EXPECT_TRUE(window.Quit()) << "still running after Ctrl+Q";
    }

    // The outsider types the same keys. A second prompt that appears shows
    // that the window had handled every key before it.
    void OutsiderFindsNone() {
        SCOPED_TRACE(kOutsider);
        KovaWindow window(*driver_, AsUser(*outsider_));
        ASSERT_EQ(window.error(), "");
        window.Press("ctrl+n");
        ASSERT_TRUE(window.Answer("NT$", Hex(demo_.pid())))
            << "no Open Process NT prompt, or it stayed open";
        window.Press("End");
        window.Press("ctrl+n");
        const std::string prompt = window.WaitForPrompt("NT$");
        ASSERT_NE(prompt, "") << "the second Open Process NT prompt did not appear";
        // Ids wrap round, so the outsider's own window may have an id below
        // the demo target's and be listed; nothing else may be.
        const std::string caption = window.Caption();
        EXPECT_TRUE(caption == "KOVA" || caption == "KOVA System(" + Hex(window.pid(), 8) + ")")
            << "caption '" << caption
            << "': a user outside the group reached a process not its own";
        std::cout << kOutsider << ": caption '" << caption << "' after the same keys\n";
        EXPECT_TRUE(window.Dismiss("NT$", prompt)) << "the prompt stayed after Escape";
        EXPECT_TRUE(window.Quit()) << "still running after Ctrl+Q";
    }

    TempDir dir_{"kova-installed-access-"};
    DemoProcess demo_;  // root's, from the build tree
    gid_t kovaGroup_ = 0;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<DisplayDriver> driver_;
    std::unique_ptr<TestUser> member_;
    std::unique_ptr<TestUser> outsider_;
};

TEST_P(AccessEndToEnd, AMemberWritesRootsProcessThroughItAndAnOutsiderFindsNone) {
    InstalledService service(GetParam(), kovaGroup_, dir_ / "accessd.log");
    ASSERT_EQ(service.error(), "");
    EXPECT_EQ(SocketAttributes(),
              "socket, uid 0, gid " + std::to_string(kovaGroup_) + ", mode 660; folder mode 755");
    if (GetParam() == ServiceStart::kRoot) {
        EXPECT_EQ(ProcessRights(service.ServingPid()), ServiceRights()) << "once listening";
    }

    const int original = PeekAsRoot(demo_.pid());
    ASSERT_GE(original, 0);
    MemberWrites(static_cast<std::uint8_t>(original ^ 0xFF));
    const pid_t serving = service.ServingPid();
    EXPECT_NE(serving, 0) << "no service process after the member's requests";
    if (serving != 0) {
        EXPECT_EQ(ProcessRights(serving), ServiceRights()) << "after serving the member";
    }

    const int beforeOutsider = PeekAsRoot(demo_.pid());
    OutsiderFindsNone();
    EXPECT_EQ(PeekAsRoot(demo_.pid()), beforeOutsider) << "changed during the outsider's run";

    EXPECT_EQ(service.Stop(), "");
    if (HasFailure()) {
        std::cout << "the end of the service's log (refusals only):" << service.LogTail() << "\n";
    }
}

std::string StartName(const ::testing::TestParamInfo<ServiceStart>& start) {
    return Describe(start.param);
}

INSTANTIATE_TEST_SUITE_P(Starts, AccessEndToEnd, ::testing::ValuesIn(ServiceStartsHere()),
                         StartName);

}  // namespace
}  // namespace kova::test
