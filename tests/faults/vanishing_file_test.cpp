// Files that vanish or change between the file dialog and the command's use
// of them, and saves to places that cannot be written: nothing is written,
// nothing but the program's own notices is shown, and the program goes on.
// The tests run as root too, which no permission bit stops; the places
// used here fail for root as well.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/faults/fault_window.h"
#include "tests/support/child_process.h"
#include "tools/demo_layout.h"

namespace kova::faults {
namespace {

namespace fs = std::filesystem;
using ByteVector = std::vector<std::uint8_t>;

// The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the function returns. A later fs::file_size or load then sees the full count.
void WriteBytes(const fs::path& path, std::size_t count, char byte) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(count, byte);
}

// Each test gets its own demo process and temporary folder, so a page or path that one test
// changes does not reach the next.
class VanishingFileTest : public FaultWindowTest {
  protected:
    void SetUp() override {
        ASSERT_NE(demo_.pid(), 0) << demo_.error();
        form_.resize(700, 400);
        form_.show();
        // The target is set in the state directly, with no process prompt, so the dialogs a test
        // counts are only those of its own command.
        form_.State().TargetPid = static_cast<std::uint32_t>(demo_.pid());
    }

    // Runs change once, while the next dialog is up.
    void WhileTheDialogIsUp(std::function<void()> change) {
        // The flag lives inside the stored callback, so every call of this helper starts afresh
        // with a new one. Once it is set, a dialog that opens later runs nothing, which matters
        // after the case loops: by then the references held by the last change may have gone out
        // of scope.
        dialogs_.WhileOpen([change = std::move(change), done = false]() mutable {
            if (!done) {
                done = true;
                change();
            }
        });
    }

    // The rw page before its counter, which changes by itself.
    ByteVector Writable() { return PeekMemory(demo_.pid(), demo::kReadWritePage, 0x800); }

    test::DemoProcess demo_;
    TempDir dir_;
};

struct LoadCase {
    const char* what;
    std::function<void(const fs::path& file)> change;
};

// Each file starts at exactly the size of the range and is changed while the dialog is up, so the
// notice shows that the command judges the file as it is after the dialog.
TEST_F(VanishingFileTest, ALoadWhoseFileChangedBeforeItIsReadSaysSizeMismatch) {
    const LoadCase cases[] = {
        {"removed", [](const fs::path& file) { fs::remove(file); }},
        {"now a directory",
         [](const fs::path& file) {
             // The name must be freed first: create_directory, create_symlink and mkfifo do not
             // replace an existing file.
             fs::remove(file);
             fs::create_directory(file);
         }},
        {"now a dangling symbolic link",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink(file.parent_path() / "nowhere", file);
         }},
        {"now a symbolic link to itself",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink(file, file);
         }},
        {"now a FIFO nobody writes",
         [](const fs::path& file) {
             // A plain open for reading blocks on a FIFO until a writer comes, so a load that
             // simply opened the path would hang here.
             fs::remove(file);
             ::mkfifo(file.c_str(), 0600);
         }},
        {"cut short", [](const fs::path& file) { fs::resize_file(file, 0x800); }},
    };
    // The end is inclusive: 10001FFF - 10001000 + 1 is 0x1000 bytes, the size given to each file
    // below. The file cut to 0x800 is therefore half of what the range needs.
    SetRange("10001000", "10001FFF");
    const ByteVector before = Writable();
    // A failed peek must not pass for an unchanged page, since two empty results would compare
    // equal.
    ASSERT_EQ(before.size(), 0x800u);
    const std::vector<std::string> descriptors = OpenDescriptors();
    int index = 0;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case, as the previous one may now be a directory or a link. The
        // increment also makes index the number of cases begun, which the notice count below
        // relies on.
        const fs::path file = dir_ / ("load" + std::to_string(index++) + ".bin");
        WriteBytes(file, 0x1000, '\x5A');
        dialogs_.AnswerFile(file);
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        WhileTheDialogIsUp([&] { c.change(file); });
        Trigger("miLoadFromFile");
        const auto notices = dialogs_.CallsOf<testing::NoticeCall>();
        // The recorded calls add up over the loop: one notice after the first case, two after the
        // second.
        ASSERT_EQ(notices.size(), static_cast<std::size_t>(index));
        EXPECT_EQ(notices.back().message, "Size Mismatch");
        EXPECT_EQ(Writable(), before) << "nothing written";
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    // And the command goes on working.
    const fs::path good = dir_ / "good.bin";
    WriteBytes(good, 0x1000, '\x5A');
    dialogs_.AnswerFile(good);
    Trigger("miLoadFromFile");
    EXPECT_EQ(Writable(), ByteVector(0x800, 0x5A));
    // The count is still one for each bad file, so the good load added no notice.
    EXPECT_EQ(dialogs_.CallsOf<testing::NoticeCall>().size(), std::size(cases));
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

TEST_F(VanishingFileTest, ALoadWhoseFileIsCutShortPartWayStopsThere) {
    // The range and the file are both 0x2000 bytes, so the sizes agree when the load starts.
    SetRange("FFFFD000", "FFFFEFFF");  // two writable pages, two pieces
    const fs::path file = dir_ / "load.bin";
    WriteBytes(file, 0x2000, '\x5A');
    dialogs_.AnswerFile(file);
    // The cut falls exactly at the end of the first piece: bytes 0 to 0xFFF are already written,
    // and a read at 0x1000 finds the end of the file.
    api_.After(FaultApi::Write, 1, [&] { fs::resize_file(file, 0x1000); });
    Trigger("miLoadFromFile");
    EXPECT_EQ(api_.Count(FaultApi::Write), 1) << "no second piece from a file that ended";
    EXPECT_EQ(PeekMemory(demo_.pid(), demo::kTopMapping, 0x1000), ByteVector(0x1000, 0x5A));
    const ByteVector second = PeekMemory(demo_.pid(), demo::kTopMapping + 0x1000, 0x1000);
    ASSERT_EQ(second.size(), 0x1000u);
    for (std::uint32_t offset = 0; offset < second.size(); ++offset) {
        // TopByte counts from the start of the mapping, so the second page begins at 0x1000. The
        // assertion ends the test at the first wrong byte instead of reporting up to 4096 of them.
        ASSERT_EQ(second[offset], demo::TopByte(0x1000 + offset)) << offset;
    }
    EXPECT_TRUE(dialogs_.CallsOf<testing::NoticeCall>().empty());
}

struct SaveCase {
    const char* what;
    fs::path path;
    std::function<void()> change;  // while the dialog is up
    bool asksToReplace;            // the path then holds something that is not a directory
    std::function<void()> check;   // nothing was written there
};

TEST_F(VanishingFileTest, ASaveThatCannotWriteWritesNothingAndGoesOn) {
    const fs::path gone = dir_ / "gone";
    const fs::path plain = dir_ / "plain";
    const fs::path taken = dir_ / "taken.bin";
    const fs::path fifo = dir_ / "fifo.bin";
    const fs::path dangling = dir_ / "dangling.bin";
    std::vector<SaveCase> cases = {
        {"its directory removed", gone / "out.bin", [&] { fs::remove(gone); }, false,
         [&] { EXPECT_FALSE(fs::exists(gone)); }},
        {"its directory now a file", plain / "out.bin",
         [&] {
             // The empty directory gives way to a one-byte file of the same name, so a size still
             // at 1 shows that the save left it alone.
             fs::remove(plain);
             WriteBytes(plain, 1, 'x');
         },
         false, [&] { EXPECT_EQ(fs::file_size(plain), 1u); }},
        {"now a directory", taken, [&] { fs::create_directory(taken); }, false,
         [&] { EXPECT_TRUE(fs::is_empty(taken)); }},
        {"now a FIFO nobody reads", fifo, [&] { ::mkfifo(fifo.c_str(), 0600); }, true,
         [&] { EXPECT_TRUE(fs::is_fifo(fifo)); }},
        {"now a link into a missing directory", dangling,
         [&] { fs::create_symlink(dir_ / "missing" / "out.bin", dangling); }, true,
         [&] { EXPECT_FALSE(fs::exists(dir_ / "missing")); }},
        // procfs lets nobody create a file, root included.
        {"a directory nobody may write to", "/proc/self/kova-save.bin", [] {}, false,
         [] { EXPECT_FALSE(fs::exists("/proc/self/kova-save.bin")); }},
    };
    if (::geteuid() != 0) {
        const fs::path locked = dir_ / "locked";
        cases.push_back(
            {"a directory without write permission", locked / "out.bin",
             [&] { fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec); }, false,
             [&] { EXPECT_FALSE(fs::exists(locked / "out.bin")); }});
    }
    // These exist before any change runs, and stay empty so that fs::remove can take them. The
    // other paths are left free for the changes to create something there.
    for (const fs::path& directory : {gone, plain, dir_ / "locked"}) {
        fs::create_directory(directory);
    }
    SetRange("10000000", "10001FFF");
    const std::vector<std::string> descriptors = OpenDescriptors();
    // Counts the replace questions so far, as the notices add up over the cases. It ends at 2, for
    // the FIFO and the dangling link.
    std::size_t questions = 0;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs_.AnswerFile(c.path);
        if (c.asksToReplace) {
            // Yes lets the save go on past the question, so it is the write itself that has to
            // fail.
            dialogs_.AnswerNotice(NoticeAnswer::Yes);
            ++questions;
        }
        WhileTheDialogIsUp(c.change);
        Trigger("miSaveToFile");
        EXPECT_EQ(dialogs_.CallsOf<testing::NoticeCall>().size(), questions)
            << "only the question whether to replace";
        c.check();
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    const fs::path good = dir_ / "good.bin";
    dialogs_.AnswerFile(good);
    Trigger("miSaveToFile");
    // 10000000 to 10001FFF is two pages, 0x2000 bytes.
    EXPECT_EQ(fs::file_size(good), 0x2000u);
    EXPECT_TRUE(dialogs_.AllAnswersUsed());
}

}  // namespace
}  // namespace kova::faults
