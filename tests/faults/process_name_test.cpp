// Open Process on processes whose names are not valid UTF-8, are empty, or
// are very long: each is listed once, in well-formed code-page text, and
// can be chosen.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "tests/faults/fault_window.h"
#include "ui/qt_text.h"

namespace kova::faults {
namespace {

namespace fs = std::filesystem;

std::string Hex(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        hex += ValueToHex(static_cast<unsigned char>(c), 2);
    }
    return hex;
}

class ProcessNameTest : public FaultWindowTest {
  protected:
    void SetUp() override {
        form_.resize(700, 400);
        form_.show();
    }

    // The list entry of pid, or an empty text when it is not listed once.
    QString EntryOf(pid_t pid) {
        const QString start = Hex8(static_cast<std::uint32_t>(pid)) + " ";
        QStringList found;
        for (const QString& item : Items("lbProcess")) {
            if (item.startsWith(start)) {
                found << item;
            }
        }
        EXPECT_EQ(found.size(), 1) << pid;
        return found.size() == 1 ? found.front() : QString();
    }

    // What the entry should read: the id, a blank, the name in the code page.
    QString Expected(pid_t pid, std::string_view utf8Name) {
        return ToQt(codePage_, ValueToHex(static_cast<std::uint32_t>(pid), 8) + " " +
                                   codePage_.FromUtf8(utf8Name));
    }

    // Code-page text that survives the way back: no byte the code page
    // leaves undefined, nothing past the snapshot's room for a name.
    void ExpectWellFormed(const QString& entry) {
        const std::string bytes = FromQt(codePage_, entry);
        EXPECT_LE(bytes.size(), 9u + 259u);
        EXPECT_EQ(ToQt(codePage_, bytes), entry);
        EXPECT_FALSE(entry.contains(QChar(0xFFFD))) << entry.toStdString();
        EXPECT_EQ(bytes.find('\0'), std::string::npos);
    }

    void ExpectChosen(pid_t pid, const QString& entry) {
        const int index = static_cast<int>(Items("lbProcess").indexOf(entry));
        ASSERT_GT(index, 0);
        List("lbProcess")->setCurrentRow(index);
        EXPECT_EQ(form_.State().TargetPid, static_cast<std::uint32_t>(pid));
        EXPECT_EQ(form_.windowTitle(), "KOVA " + entry.mid(9));
    }

    TempDir dir_;
};

// The demo target under other file names, as the executable's name is what
// the list shows.
TEST_F(ProcessNameTest, ExecutableNamesOfAnyBytes) {
    std::string longName = "kova-long-";
    while (longName.size() + 3 <= NAME_MAX) {
        longName += longName.size() % 2 == 0 ? "\xC3\xA9" : "\xE6\x97\xA5";  // é, 日
    }
    longName.resize(NAME_MAX, 'x');
    const std::string names[] = {
        "kova-\xFF\xFE-\x80-odd",  // not UTF-8
        "kova\nnew\tline\x01",     // control characters
        "  leading blanks",
        "kova-\xE6\x97\xA5\xE6\x9C\xAC-\xC3\xA9",  // outside the code page, and inside
        longName,
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const std::string& name : names) {
        const fs::path program = dir_ / name;
        fs::copy_file(DemoTargetProgram(), program);
        children.push_back(std::make_unique<ChildProcess>(
            program.string(), std::vector<std::string>{"--exit-on-stdin-eof"}));
        ASSERT_NE(children.back()->pid(), 0) << children.back()->error();
    }
    Trigger("miOpenProcess");
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(Hex(names[i]));
        const pid_t pid = children[i]->pid();
        const QString entry = EntryOf(pid);
        EXPECT_EQ(entry, Expected(pid, names[i]));
        ExpectWellFormed(entry);
    }
    // The long one chosen, and then its memory reached.
    ExpectChosen(children.back()->pid(), EntryOf(children.back()->pid()));
    Trigger("mi64BitView");  // it maps above 4 GiB too
    Trigger("miJump");
    EXPECT_TRUE(Items("lbRegion").contains("10000000-10000FFF(00001000)"));
}

// Zombies keep only their command name, as their executable is gone: names
// set with PR_SET_NAME, the empty one included, and one the kernel cut to
// fifteen bytes in the middle of a character.
TEST_F(ProcessNameTest, CommandNamesOfZombies) {
    const std::string names[] = {"", "\xFF\xFE\x80",
                                 "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                 "\xC3\xA9\xC3\xA9\xC3\xA9"};
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<pid_t> zombies;
    for (const std::string& name : names) {
        children.push_back(std::make_unique<ChildProcess>(
            FaultChildProgram(), std::vector<std::string>{"zombie", Hex(name)}));
        ASSERT_NE(children.back()->pid(), 0) << children.back()->error();
        const std::string& line = children.back()->line();
        zombies.push_back(static_cast<pid_t>(std::stol(line.substr(line.find(' ') + 1))));
    }
    Trigger("miOpenProcess");
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(Hex(names[i]));
        const QString entry = EntryOf(zombies[i]);
        EXPECT_EQ(entry, Expected(zombies[i], std::string_view(names[i]).substr(0, 15)));
        ExpectWellFormed(entry);
    }
    ExpectChosen(zombies.front(), Hex8(static_cast<std::uint32_t>(zombies.front())) + " ");
    EXPECT_EQ(form_.windowTitle(), "KOVA ");
    Trigger("miJump");
    EXPECT_FALSE(List("lbRegion")->isVisible()) << "a zombie does not open";
}

// Removes the tree below directory fd, deeper than any path could name.
void RemoveBelow(int fd) {
    DIR* directory = ::fdopendir(::dup(fd));
    if (directory == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (below >= 0) {
                RemoveBelow(below);
                ::close(below);
            }
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
    ::closedir(directory);
}

// An executable whose path is longer than PATH_MAX: its link cannot be read,
// and the list falls back to the command name, the file name's first
// fifteen bytes.
TEST_F(ProcessNameTest, AnExecutableDeeperThanAnyPath) {
    // Removed by descriptor, as no path reaches its bottom.
    struct Tree {
        int top = -1;
        ~Tree() {
            if (top >= 0) {
                RemoveBelow(top);
                ::close(top);
            }
        }
    } tree;
    tree.top = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tree.top, 0);
    const std::string level(200, 'd');
    int fd = ::dup(tree.top);
    for (std::size_t depth = dir_.path().string().size(); depth <= PATH_MAX;
         depth += level.size() + 1) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
        const int below = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = below;
        ASSERT_GE(fd, 0);
    }
    const std::string name = "kova-deep-path-target";
    {
        const int in = ::open(DemoTargetProgram().c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
        char buffer[65536];
        ssize_t n = 0;
        while (in >= 0 && out >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0 &&
               ::write(out, buffer, static_cast<std::size_t>(n)) == n) {
        }
        ::close(in);
        ::close(out);
        ASSERT_EQ(n, 0) << "copy of the demo target";
    }
    // Started from inside, by a relative name.
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::fchdir(fd), 0);
    auto child = std::make_unique<ChildProcess>("./" + name,
                                                std::vector<std::string>{"--exit-on-stdin-eof"});
    ASSERT_EQ(::fchdir(here), 0);
    ::close(here);
    ::close(fd);
    ASSERT_NE(child->pid(), 0) << child->error();
    char link[PATH_MAX];
    EXPECT_LT(
        ::readlink(("/proc/" + std::to_string(child->pid()) + "/exe").c_str(), link, sizeof link),
        0)
        << "the executable's link can be read after all";

    Trigger("miOpenProcess");
    const QString entry = EntryOf(child->pid());
    EXPECT_EQ(entry, Expected(child->pid(), name.substr(0, 15)));
    ExpectWellFormed(entry);
    ExpectChosen(child->pid(), entry);
}

}  // namespace
}  // namespace kova::faults
