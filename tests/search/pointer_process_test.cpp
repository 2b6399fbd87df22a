// The pointer scan on a real process: kova-pointer-child's chain of 8-byte
// pointers from a global of its image in the 64-bit view, and its chain of
// 4-byte pointers from a data file mapped below 4 GiB in the 32-bit view,
// each found by the scan and kept by a rescan.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "search/pointer_scan.h"
#include "target/linux_process_api.h"
#include "target/module_table.h"
#include "target/scoped_handle.h"
#include "tests/search/pointer_child_layout.h"
#include "tests/support/child_process.h"

namespace kova::search {
namespace {

namespace fs = std::filesystem;
using namespace kova::pointer_child;

class PointerChild : public test::ChildProcess {
  public:
    PointerChild() : ChildProcess(KOVA_POINTER_CHILD, {}) {
        if (pid() == 0) {
            return;
        }
        std::istringstream words(line());
        long long reported = 0;
        words >> reported >> std::hex >> head >> value >> file >> path >> narrowValue;
        if (!words) {
            Refuse("kova-pointer-child did not report its addresses: \"" + line() + "\"");
        }
    }

    Address head = 0;
    Address value = 0;
    Address file = 0;
    std::string path;
    Address narrowValue = 0;
};

struct ViewCase {
    const char* name;
    ViewWidth width;
    unsigned workers;
};

void PrintTo(const ViewCase& c, std::ostream* out) {
    *out << c.name;
}

const ViewCase kViewCases[] = {
    {"WideOneWorker", ViewWidth::Bits64, 1},
    {"WideAllWorkers", ViewWidth::Bits64, kAllWorkers},
    {"NarrowAllWorkers", ViewWidth::Bits32, kAllWorkers},
};

class PointerProcessTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(PointerProcessTest, FindsTheKnownChainAndTheRescanKeepsIt) {
    const ViewCase& c = GetParam();
    PointerChild child;
    ASSERT_NE(child.pid(), 0) << child.error();
    target::LinuxProcessApi api;
    const AddressSpace space = target::ViewSpace(api, c.width);
    const auto pid = static_cast<ProcessId>(child.pid());
    const bool wide = c.width == ViewWidth::Bits64;

    AddressExpression known;
    if (wide) {
        const target::ScopedHandle process =
            target::OpenTarget(api, target::kAccessRead, pid, space);
        ASSERT_TRUE(process);
        const target::ModuleTable modules = target::ModuleTable::Read(api, process.get(), space);
        const auto base = target::ModuleRelative(modules, child.head);
        ASSERT_TRUE(base.has_value());
        EXPECT_EQ(base->module, fs::path(KOVA_POINTER_CHILD).filename().string());
        known = *base;
        known.levels = {kFirstNextAt, kSecondNextAt, kValueAt};
    } else {
        known.module = fs::path(child.path).filename().string();
        known.offset = kNarrowHeadAt;
        known.levels = {kNarrowFirstNextAt, kNarrowSecondNextAt, kNarrowValueAt};
    }
    const Address target = wide ? child.value : child.narrowValue;

    PointerScanControl control;
    control.scan.workers = c.workers;
    const PointerScanResult scan =
        PointerScan(api, pid, space, {target, 3, 0x100}, control, StoreSettings{});
    ASSERT_EQ(scan.outcome, PointerScanResult::Outcome::Done);
    const std::vector<AddressExpression> found = scan.chains->First(scan.chains->size());
    EXPECT_NE(std::find(found.begin(), found.end(), known), found.end())
        << FormatAddressExpression(known, space) << " not among " << found.size() << " chains";

    const PointerScanResult rescan =
        PointerRescan(api, pid, space, *scan.chains, target, control, StoreSettings{});
    ASSERT_EQ(rescan.outcome, PointerScanResult::Outcome::Done);
    const std::vector<AddressExpression> kept = rescan.chains->First(rescan.chains->size());
    EXPECT_NE(std::find(kept.begin(), kept.end(), known), kept.end());
    // Another address: nothing the chains name lies there.
    const PointerScanResult elsewhere =
        PointerRescan(api, pid, space, *scan.chains, target + 1, control, StoreSettings{});
    ASSERT_EQ(elsewhere.outcome, PointerScanResult::Outcome::Done);
    const std::vector<AddressExpression> none = elsewhere.chains->First(elsewhere.chains->size());
    EXPECT_EQ(std::find(none.begin(), none.end(), known), none.end());
}

INSTANTIATE_TEST_SUITE_P(Views, PointerProcessTest, ::testing::ValuesIn(kViewCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kova::search
