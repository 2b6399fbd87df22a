// Each installed program started alone on a display of its own, as from a
// desktop's menu: its window appears, and Ctrl+Q ends it with exit code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "tests/installed/display_driver.h"
#include "tests/installed/installed_package.h"
#include "tests/installed/kova_window.h"
#include "tests/installed/virtual_display.h"
#include "tests/support/files.h"

namespace kova::test {
namespace {

class InstalledProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(InstalledProgram, ShowsItsWindowAndCtrlQEndsItWithExitCode0) {
    ASSERT_EQ(MissingInstallation(), "");
    TempDir dir("kova-installed-window-");
    VirtualDisplay display(dir.path(), VirtualDisplay::Access::kLocalClients);
    ASSERT_EQ(display.error(), "");
    DisplayDriver driver(display.ClientEnvironment());
    ASSERT_EQ(driver.error(), "");
    std::filesystem::create_directory(dir / "home");

    // The installed program alone: nothing of the build tree, nothing of the
    // test's environment.
    const std::string program = std::string("/usr/bin/") + GetParam();
    KovaWindow window(
        driver,
        Launch{.argv = {program},
               .environment = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                               "LANG=C.UTF-8", "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"},
               .output = (dir / "output.log").string()});
    ASSERT_EQ(window.error(), "") << program << " on display " << display.name();
    std::cout << program << ": window '" << window.Caption() << "' on display " << display.name()
              << "\n";

    const std::optional<int> status = window.Quit();
    EXPECT_TRUE(ExitedCleanly(status))
        << program << " after Ctrl+Q: " << DescribeStatus(status) << "; its output:\n"
        << window.Output();
}

// Test names take no '-'.
std::string ProgramName(const ::testing::TestParamInfo<const char*>& program) {
    std::string name = program.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, InstalledProgram, ::testing::Values("kova", "kova-ja"),
                         ProgramName);

}  // namespace
}  // namespace kova::test
