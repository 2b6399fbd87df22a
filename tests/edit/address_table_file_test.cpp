// Tables as files: what is read at all, and writes that replace a file
// whole or leave it as it was.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "edit/address_table.h"
#include "tests/edit/table_entry_printer.h"
#include "tests/support/files.h"
#include "tests/support/small_disk.h"

namespace kova::edit {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

const std::vector<TableEntry> kEntries = {
    {"Gold", "nethack+2F3A8", {NumberType::Byte4, false, false}, ">= 100"},
    {"Camera X", "[[[[mono.dll+296BC8]+20]+330]]+E8", {NumberType::Float, false, true}, ""},
};

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A table of exactly the given size, valid JSON padded with blanks.
std::string KovaTableOfSize(std::size_t size) {
    std::string text = FormatKovaTable(kEntries);
    text.resize(size, ' ');
    return text;
}

TEST(AddressTableFile, ReadsATableOfEitherFormatUpToTheLimit) {
    const TempDir dir;
    test::WriteFile(dir / "list.kovalist", Bytes(KovaTableOfSize(kMaxTableBytes)));
    test::WriteFile(dir / "list.CT", Bytes(FormatCheatTable(kEntries)));
    const TableRead kova = ReadAddressTable(dir / "list.kovalist");
    EXPECT_TRUE(kova.valid);
    EXPECT_EQ(kova.entries, kEntries);
    const TableRead cheat = ReadAddressTable(dir / "list.CT");
    EXPECT_TRUE(cheat.valid);
    EXPECT_EQ(cheat.entries.size(), kEntries.size());
}

TEST(AddressTableFile, RefusesWhatCannotBeReadOrIsTooLarge) {
    const TempDir dir;
    // Larger than any table, and sparse: nothing of it is read.
    const fs::path huge = dir / "huge.kovalist";
    test::WriteFile(huge, Bytes(FormatKovaTable(kEntries)));
    ASSERT_EQ(::truncate(huge.c_str(), 17 * 1024 * 1024), 0);
    const fs::path fifo = dir / "fifo.kovalist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.CT");
    test::WriteFile(dir / "empty.kovalist", {});

    for (const fs::path& path :
         {huge, fifo, dir / "folder.CT", dir / "missing.kovalist", dir / "empty.kovalist"}) {
        const TableRead read = ReadAddressTable(path);
        EXPECT_FALSE(read.valid) << path;
        EXPECT_TRUE(read.entries.empty()) << path;
    }
    EXPECT_FALSE(ParseAddressTable(KovaTableOfSize(kMaxTableBytes + 1)).valid);
}

TEST(AddressTableFile, WritesEitherFormatAndReplacesTheOldFileWhole) {
    const TempDir dir;
    for (const TableFormat format : {TableFormat::Kova, TableFormat::CheatEngine}) {
        const fs::path path = dir / (format == TableFormat::Kova ? "list.kovalist" : "list.CT");
        ASSERT_EQ(TableFormatOf(path), format);
        EXPECT_EQ(WriteAddressTable(path, kEntries, format), TableWriteOutcome::Done);
        const std::vector<TableEntry> fewer(kEntries.begin() + 1, kEntries.end());
        EXPECT_EQ(WriteAddressTable(path, fewer, format), TableWriteOutcome::Done);
        const TableRead read = ReadAddressTable(path);
        EXPECT_TRUE(read.valid);
        EXPECT_EQ(read.entries, fewer);
        EXPECT_EQ(ReadFile(path), Bytes(format == TableFormat::Kova ? FormatKovaTable(fewer)
                                                                    : FormatCheatTable(fewer)));
    }
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"list.CT", "list.kovalist"}))
        << "nothing is left beside them";
}

TEST(AddressTableFile, WritesNoEntryThatNoTableCouldBeReadWith) {
    const TempDir dir;
    const fs::path path = dir / "list.kovalist";
    ASSERT_EQ(WriteAddressTable(path, kEntries, TableFormat::Kova), TableWriteOutcome::Done);
    const std::vector<std::uint8_t> old = ReadFile(path);
    const std::vector<TableEntry> unreadable[] = {
        {{"Bad", "game.exe+", {NumberType::Byte4, false, false}, ""}},
        {{"Bad", "m", {NumberType::Byte1, false, false}, ">= 300"}},
    };
    for (const std::vector<TableEntry>& entries : unreadable) {
        for (const TableFormat format : {TableFormat::Kova, TableFormat::CheatEngine}) {
            EXPECT_EQ(WriteAddressTable(path, entries, format), TableWriteOutcome::Failed);
            EXPECT_EQ(ReadFile(path), old);
        }
    }
}

// A folder nothing can be created in, for root too: mounted read-only over
// itself where root runs the test, its write permission taken otherwise.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
        if (::geteuid() != 0) {
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
            made_ = true;
            return;
        }
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::string("cannot bind the folder: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        made_ = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                        nullptr) == 0;
        if (!made_) {
            error_ = std::string("cannot make it read-only: ") + std::strerror(errno);
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        } else if (made_) {
            fs::permissions(folder_, fs::perms::owner_all);
        }
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool made() const { return made_; }
    const std::string& error() const { return error_; }

  private:
    fs::path folder_;
    bool mounted_ = false;
    bool made_ = false;
    std::string error_;
};

TEST(AddressTableFile, AFolderThatTakesNoFileFailsAndKeepsTheOldOne) {
    const TempDir dir;
    const fs::path path = dir / "list.CT";
    ASSERT_EQ(WriteAddressTable(path, kEntries, TableFormat::CheatEngine), TableWriteOutcome::Done);
    const std::vector<std::uint8_t> old = ReadFile(path);
    {
        const ReadOnlyFolder readOnly(dir.path());
        if (!readOnly.made()) {
            GTEST_SKIP() << readOnly.error();
        }
        EXPECT_EQ(WriteAddressTable(path, {}, TableFormat::CheatEngine), TableWriteOutcome::Failed);
        EXPECT_EQ(ReadFile(path), old);
        EXPECT_EQ(Names(dir.path()), std::set<std::string>{"list.CT"});
    }
    EXPECT_EQ(WriteAddressTable(dir / "missing" / "list.CT", kEntries, TableFormat::CheatEngine),
              TableWriteOutcome::Failed);
}

TEST(AddressTableFile, AFullDiskIsNotEnoughSpaceAndKeepsTheOldFile) {
    const test::SmallDisk disk("64k");
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.error();
    }
    const fs::path path = disk.path() / "list.kovalist";
    ASSERT_EQ(WriteAddressTable(path, kEntries, TableFormat::Kova), TableWriteOutcome::Done);
    const std::vector<std::uint8_t> old = ReadFile(path);
    {
        // Everything the disk has left goes to another file.
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    const std::vector<TableEntry> many(200, kEntries[0]);
    for (const TableFormat format : {TableFormat::Kova, TableFormat::CheatEngine}) {
        EXPECT_EQ(WriteAddressTable(path, many, format), TableWriteOutcome::NotEnoughSpace);
        EXPECT_EQ(ReadFile(path), old);
    }
    EXPECT_EQ(Names(disk.path()), (std::set<std::string>{"filler", "list.kovalist"}));

    fs::remove(disk.path() / "filler");
    EXPECT_EQ(WriteAddressTable(path, many, TableFormat::Kova), TableWriteOutcome::Done);
    EXPECT_EQ(ReadAddressTable(path).entries, many);
}

}  // namespace
}  // namespace kova::edit
