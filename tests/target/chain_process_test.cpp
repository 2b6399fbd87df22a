// Modules and address expressions on real processes: kova-chain-child, a
// position-independent program, found by its file name among its modules,
// its chain of heap objects resolved from a global of its image, and the
// same expression resolved again after a start at another base.

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "target/address_resolver.h"
#include "target/linux_process_api.h"
#include "target/module_table.h"
#include "target/scoped_handle.h"
#include "tests/support/child_process.h"
#include "tests/target/chain_layout.h"

namespace kova::target {
namespace {

namespace fs = std::filesystem;
using namespace kova::chain;

const std::string kImageName = fs::path(KOVA_CHAIN_CHILD).filename().string();

// A running kova-chain-child and the addresses its first line gives.
class ChainChild : public test::ChildProcess {
  public:
    ChainChild() : ChildProcess(KOVA_CHAIN_CHILD, {}) {
        if (pid() == 0) {
            return;
        }
        std::istringstream words(line());
        long long reported = 0;
        words >> reported >> std::hex >> head_ >> value_ >> zeroed_;
        if (!words) {
            Refuse("kova-chain-child did not report its addresses: \"" + line() + "\"");
        }
    }

    ProcessId Pid() const { return static_cast<ProcessId>(pid()); }
    Address head() const { return head_; }
    Address value() const { return value_; }
    Address zeroed() const { return zeroed_; }

  private:
    Address head_ = 0;
    Address value_ = 0;
    Address zeroed_ = 0;
};

// From the global, through the three objects, to the value.
AddressExpression ThroughTheChain(AddressExpression head) {
    head.levels = {kFirstNextAt, kSecondNextAt, kValueAt};
    return head;
}

class ChainProcessTest : public ::testing::Test {
  protected:
    std::optional<Address> Resolve(HANDLE handle, const AddressExpression& expression) {
        const AddressExpression* expressions[] = {&expression};
        std::optional<Address> out[1];
        resolver_.Resolve(handle, wide_, expressions, out);
        return out[0];
    }

    LinuxProcessApi api_;
    const AddressSpace wide_ = ViewSpace(api_, ViewWidth::Bits64);
    AddressResolver resolver_{api_};
};

TEST_F(ChainProcessTest, TheProgramsImageAndLibcAreModules) {
    const ChainChild child;
    ASSERT_NE(child.pid(), 0) << child.error();
    const ScopedHandle handle(api_, api_.OpenProcess(kAccessRead, child.Pid(), wide_));
    ASSERT_TRUE(handle);

    const ModuleTable& modules = resolver_.Modules(handle.get(), wide_);
    const Module* image = modules.Find(kImageName);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->path, fs::canonical(KOVA_CHAIN_CHILD).string());
    EXPECT_LT(image->base, child.head());
    EXPECT_EQ(modules.Holding(child.head()), image);
    EXPECT_EQ(modules.Holding(child.value()), nullptr);  // on the heap
    // Without a randomised heap the kernel puts it right after the image,
    // and the anonymous mapping that holds the end of .bss becomes part of
    // [heap].
    if (test::AddressRandomization() >= 2) {
        EXPECT_EQ(modules.Holding(child.zeroed()), image);
    }
    EXPECT_NE(modules.Find("libc.so.6"), nullptr);
}

TEST_F(ChainProcessTest, TheGlobalAsNamePlusOffsetAndTheChainFromItResolve) {
    const ChainChild child;
    ASSERT_NE(child.pid(), 0) << child.error();
    const ScopedHandle handle(api_, api_.OpenProcess(kAccessRead, child.Pid(), wide_));
    ASSERT_TRUE(handle);

    const std::optional<AddressExpression> head =
        ModuleRelative(resolver_.Modules(handle.get(), wide_), child.head());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->module, kImageName);
    EXPECT_GT(head->offset, 0);
    EXPECT_EQ(Resolve(handle.get(), *head), child.head());

    const std::optional<Address> value = Resolve(handle.get(), ThroughTheChain(*head));
    EXPECT_EQ(value, child.value());
    std::uint32_t read = 0;
    ASSERT_EQ(api_.ReadProcessMemory(handle.get(), value.value_or(0),
                                     {reinterpret_cast<std::uint8_t*>(&read), sizeof read}),
              sizeof read);
    EXPECT_EQ(read, kValue);
}

TEST_F(ChainProcessTest, TheSameExpressionFindsTheChainAfterAStartAtAnotherBase) {
    if (test::AddressRandomization() == 0) {
        GTEST_SKIP() << "the kernel does not randomise where programs load";
    }
    AddressExpression expression;
    Address firstBase = 0;
    {
        const ChainChild child;
        ASSERT_NE(child.pid(), 0) << child.error();
        const ScopedHandle handle(api_, api_.OpenProcess(kAccessRead, child.Pid(), wide_));
        ASSERT_TRUE(handle);
        const ModuleTable& modules = resolver_.Modules(handle.get(), wide_);
        ASSERT_NE(modules.Find(kImageName), nullptr);
        firstBase = modules.Find(kImageName)->base;
        const std::optional<AddressExpression> head = ModuleRelative(modules, child.head());
        ASSERT_TRUE(head);
        expression = ThroughTheChain(*head);
        EXPECT_EQ(Resolve(handle.get(), expression), child.value());
    }
    resolver_.Forget();

    const ChainChild again;
    ASSERT_NE(again.pid(), 0) << again.error();
    const ScopedHandle handle(api_, api_.OpenProcess(kAccessRead, again.Pid(), wide_));
    ASSERT_TRUE(handle);
    const Module* image = resolver_.Modules(handle.get(), wide_).Find(kImageName);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->base, firstBase);
    EXPECT_EQ(Resolve(handle.get(), expression), again.value());
}

}  // namespace
}  // namespace kova::target
