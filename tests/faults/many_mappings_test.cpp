// Jump on targets whose mapping list is long, or changing while it is
// walked.
#include <QRegularExpression>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/faults/fault_child_layout.h"
#include "tests/faults/fault_window.h"

namespace kova::faults {
namespace {

constexpr long kManyPages = 5000;

QString RangeEntry(std::uint64_t start, std::uint64_t end) {
    return Hex8(static_cast<std::uint32_t>(start)) + "-" +
           Hex8(static_cast<std::uint32_t>(end - 1)) + "(" +
           Hex8(static_cast<std::uint32_t>(end - start)) + ")";
}

// What Jump should list, straight from the maps file: each mapping with any
// access that starts at or above the lowest application address and ends
// below the highest.
QStringList ExpectedRegions(pid_t pid, Address minApp, Address maxApp) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    QStringList entries;
    std::string line;
    while (std::getline(maps, line)) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) {
            continue;
        }
        if (std::string_view(perms).substr(0, 3) != "---" && start >= minApp && end < maxApp) {
            entries << RangeEntry(start, end);
        }
    }
    return entries;
}

class ManyMappingsTest : public FaultWindowTest {
  protected:
    void Show(pid_t pid) {
        form_.resize(700, 400);
        form_.show();
        form_.State().TargetPid = static_cast<std::uint32_t>(pid);
    }

    QStringList Regions() { return Items("lbRegion").mid(2); }
};

TEST_F(ManyMappingsTest, JumpListsThousandsOfMappingsAsTheMapsFileHasThem) {
    ChildProcess child(FaultChildProgram(), {"mappings", std::to_string(kManyPages)});
    ASSERT_NE(child.pid(), 0) << child.error();
    Show(child.pid());
    Trigger("miJump");
    const QStringList regions = Regions();
    EXPECT_EQ(regions, ExpectedRegions(child.pid(), form_.State().MinAppAddress(),
                                       form_.State().MaxAppAddress()));
    ASSERT_GE(regions.size(), kManyPages);

    // Page i begins with i: the middle one, chosen from the list.
    const std::uint64_t middle = kManyBase + (kManyPages / 2) * kPage;
    const int index = static_cast<int>(regions.indexOf(RangeEntry(middle, middle + kPage)));
    ASSERT_GE(index, 0);
    List("lbRegion")->setCurrentRow(2 + index);
    EXPECT_EQ(form_.State().ViewAddress, middle);
    EXPECT_TRUE(FirstRow().startsWith(Hex8(static_cast<std::uint32_t>(middle)) + "  C4 09 00 00"))
        << FirstRow().toStdString();
}

TEST_F(ManyMappingsTest, AWalkOverAChangingMappingListEndsWithSaneEntries) {
    ChildProcess child(FaultChildProgram(), {"churn"});
    ASSERT_NE(child.pid(), 0) << child.error();
    Show(child.pid());
    const auto rounds = [&] {
        const std::vector<std::uint8_t> bytes = PeekMemory(child.pid(), kStablePage, 8);
        std::uint64_t value = 0;
        for (std::size_t i = bytes.size(); i-- > 0;) {
            value = value << 8 | bytes[i];
        }
        return value;
    };
    // The child runs beside the walks, but a loaded machine may give it no
    // time for a while: the walks go on, within a generous bound, until it
    // has finished whole rounds while they ran.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto patient = [&] { return std::chrono::steady_clock::now() < deadline; };
    while (rounds() == 0 && patient()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::uint64_t roundsBefore = rounds();
    const QRegularExpression form("^([0-9A-F]{8})-([0-9A-F]{8})\\(([0-9A-F]{8})\\)$");
    const QString stable = RangeEntry(kStablePage, kStablePage + kPage);
    for (int walk = 0; walk < 50 || (rounds() < roundsBefore + 2 && patient()); ++walk) {
        SCOPED_TRACE(walk);
        List("lbRegion")->clear();
        Trigger("miJump");
        ASSERT_TRUE(List("lbRegion")->isVisible());
        const QStringList regions = Regions();
        EXPECT_TRUE(regions.contains(stable));
        std::uint64_t previousEnd = 0;
        for (const QString& entry : regions) {
            const QRegularExpressionMatch match = form.match(entry);
            ASSERT_TRUE(match.hasMatch()) << entry.toStdString();
            const std::uint64_t first = match.captured(1).toULongLong(nullptr, 16);
            const std::uint64_t last = match.captured(2).toULongLong(nullptr, 16);
            const std::uint64_t size = match.captured(3).toULongLong(nullptr, 16);
            ASSERT_EQ(first + size - 1, last) << entry.toStdString();
            ASSERT_EQ(first % kPage, 0u) << entry.toStdString();
            ASSERT_GE(first, previousEnd) << "ascending, apart: " << entry.toStdString();
            const bool churned = first >= kChurnBase && last < kChurnBase + kChurnPages * kPage;
            ASSERT_TRUE(churned || entry == stable) << entry.toStdString();
            previousEnd = last + 1;
        }
    }
    EXPECT_GE(rounds(), roundsBefore + 2) << "the mappings did not change during the walks";
}

}  // namespace
}  // namespace kova::faults
