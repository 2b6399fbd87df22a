// Where a number store's results go on disk: a file no name reaches, its
// owner's alone, in $TMPDIR or /var/tmp, closed with the store; read and
// written at positions, so threads need not share a file position.
#include "search/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "search/number_store.h"
#include "tests/search/result_runs.h"
#include "tests/support/files.h"

namespace kova::search {
namespace {

namespace fs = std::filesystem;
using namespace testing;

bool FolderIsEmpty(const fs::path& folder) {
    return fs::directory_iterator(folder) == fs::directory_iterator();
}

// Sets an environment variable for as long as it lives, or unsets it.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Sets the file mode mask for as long as it lives.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

const struct {
    const char* name;
    FileDescriptor (*create)(const fs::path&);
} kWays[] = {
    {"O_TMPFILE or the fallback", CreateUnlinkedFile},
    {"named, then unlinked", CreateNamedThenUnlinked},
};

TEST(StoreFile, HasNoNameIsTheOwnersAloneAndKeepsWhatIsWritten) {
    const test::TempDir dir("kova-store-");
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        const ScopedUmask openMask(0);  // the mode given is the mode made
        const FileDescriptor file = way.create(dir.path());
        ASSERT_TRUE(file);
        EXPECT_TRUE(FolderIsEmpty(dir.path()));
        EXPECT_EQ(UnlinkedFilesIn(dir.path()), std::vector<int>{file.get()});
        struct stat info {};
        ASSERT_EQ(::fstat(file.get(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_nlink, 0u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_NE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0) << "not handed to children";

        const std::array<std::uint8_t, 3> a{1, 2, 3};
        const std::array<std::uint8_t, 2> b{4, 5};
        const std::array<Bytes, 3> pieces{Bytes(a), Bytes(), Bytes(b)};
        ASSERT_TRUE(WriteAt(file.get(), pieces, 10));
        std::array<std::uint8_t, 6> back{};
        ASSERT_TRUE(ReadAt(file.get(), back, 9));
        EXPECT_EQ(back, (std::array<std::uint8_t, 6>{0, 1, 2, 3, 4, 5}));
        EXPECT_FALSE(ReadAt(file.get(), back, 12)) << "past the end";
    }
    EXPECT_TRUE(UnlinkedFilesIn(dir.path()).empty());
}

TEST(StoreFile, IsNotMadeInAFolderThatIsNotThere) {
    for (const auto& way : kWays) {
        EXPECT_FALSE(way.create("/no/such/folder")) << way.name;
    }
}

TEST(StoreFile, IsMadeInTmpdirElseVarTmp) {
    const test::TempDir dir("kova-store-");
    const struct {
        const char* tmpdir;
        fs::path folder;
    } cases[] = {
        {nullptr, "/var/tmp"},
        {"", "/var/tmp"},
        {dir.path().c_str(), dir.path()},
    };
    for (const auto& c : cases) {
        const ScopedVariable tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(StoreSettings::DefaultStoreFolder(), c.folder);
        EXPECT_EQ(StoreSettings().folder, c.folder);
    }

    const ScopedVariable tmpdir("TMPDIR", dir.path().c_str());
    StoreSettings settings;
    settings.memoryLimit = 0;
    NumberStore store(kInt32, settings);
    ASSERT_TRUE(store.Add(Dense(0x1000, 4, 16, 4)));
    EXPECT_EQ(UnlinkedFilesIn(dir.path()).size(), 1u);
    EXPECT_TRUE(FolderIsEmpty(dir.path()));
}

// Nothing is left behind: no name while the store lives, no open file once
// it is gone, joined stores' files included.
TEST(StoreFile, GoesWithTheStore) {
    const test::TempDir dir("kova-store-");
    const StoreSettings settings{.folder = dir.path(), .memoryLimit = 64};
    {
        NumberStore store(kInt32, settings);
        EXPECT_TRUE(UnlinkedFilesIn(dir.path()).empty()) << "made when first needed";
        ASSERT_TRUE(store.Add(Dense(0x1000, 4, 100, 4)));
        NumberStore later(kInt32, settings);
        ASSERT_TRUE(later.Add(Dense(0x2000, 4, 100, 4)));
        EXPECT_EQ(UnlinkedFilesIn(dir.path()).size(), 2u);
        ASSERT_TRUE(store.Append(std::move(later)));
        EXPECT_EQ(UnlinkedFilesIn(dir.path()).size(), 2u);
        EXPECT_TRUE(FolderIsEmpty(dir.path()));
    }
    EXPECT_TRUE(UnlinkedFilesIn(dir.path()).empty());
}

}  // namespace
}  // namespace kova::search
