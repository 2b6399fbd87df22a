// What the address list costs: the refresh of a shown list, which the
// window runs every 250 ms, and opening and saving its tables.
//
// The target is a live child holding 2,000 chains of four heap objects of
// 64 to 1024 bytes, allocated in a shuffled order among others, each
// object pointing to the next; the chains' first pointers lie half in a
// global array of this program's image (named as module+offset) and half
// in a mapping of the child at 30000000 (named by number), which also
// holds plain values, as another global array of the image does.
//
// The refresh: 1,000 entries, 500 through three pointers
// ([[[root]+18]+18]+value) and 500 plain, half of each module-relative,
// read by AddressList::Read() as the window reads them: it opens the
// target (its folder, mem and maps), reads its maps at the first read,
// resolves every entry level by level, one ReadScattered a level, reads
// every value in one more and closes it. Beside it, parts of it alone
// (open and close; open, the maps and close; the reads on a handle kept
// open, its maps read once) and the raw reads of the same bytes:
// process_vm_readv of the pointers level by level and then of the values,
// up to IOV_MAX pieces a call, and one pread a pointer and a value on
// /proc/PID/mem, both on what stays open. The same again in a child that
// also has 5,000 mappings (pages whose protections alternate). The CPU time
// is the process's, user and system, per refresh over refreshes run back
// to back, and so at 4 refreshes a second; then paced at 4 a second for
// KOVA_BENCH_SECONDS (default 2) as the window runs them, KOVA_BENCH_PACED_
// ROUNDS times (default 3): Read(), Read() of a list with one entry more
// whose module is not mapped (the modules are looked for again once a
// second), and the raw process_vm_readv. The system calls of one refresh
// are counted by strace where it is installed, attached to this thread
// alone; the process-access calls by a decorator.
//
// The tables: 10,000 entries of those kinds (plain, module-relative,
// through 1 to 4 pointers; descriptions of 10 to 40 characters; a hold rule
// on every tenth) written by WriteAddressTable in both formats to a folder
// in $TMPDIR or /var/tmp and read back by ReadAddressTable, with a Cheat
// Engine table of the same entries, half of them in groups, some nested;
// then AddressList::Replace of the 10,000 and their Read() on both
// children, first on a new list (which reads the modules) and again.
//
// Ways take turns in an order shuffled each round; the tables give the
// median and range over KOVA_BENCH_ROUNDS rounds (default 9), each sample
// of runs back to back for KOVA_BENCH_SAMPLE_MS (default 40). Every way's
// values are checked against what the child holds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/live_child.h"
#include "bench/measure.h"
#include "core/address_expression.h"
#include "core/codecs.h"
#include "core/number_format.h"
#include "edit/address_list.h"
#include "edit/address_table.h"
#include "target/address_resolver.h"
#include "target/forwarding_process_api.h"
#include "target/linux_process_api.h"
#include "target/scoped_handle.h"

extern char** environ;

namespace {

using namespace kova;
namespace fs = std::filesystem;

constexpr std::uintptr_t kDataBase = 0x30000000;
constexpr std::size_t kDataBytes = 1 << 20;
// Where in the mapping the plain values lie; the roots come before.
constexpr std::size_t kValuesAt = 0x10000;
constexpr std::uintptr_t kManyBase = 0x38000000;
constexpr long kManyMappings = 5000;

constexpr std::size_t kChains = 2000;
constexpr std::size_t kChainObjects = 4;
constexpr std::size_t kNextAt = 0x18;
constexpr std::size_t kImageValues = 2048;

constexpr std::size_t kShownPointers = 500;
constexpr std::size_t kShownPlain = 500;
constexpr std::size_t kTableEntries = 10000;
constexpr int kRefreshesPerSecond = 4;

// Filled by the child alone: entries name them as module+offset.
std::uint64_t gImageRoots[kChains];
std::uint64_t gImageValues[kImageValues];

unsigned long EnvNumber(const char* name, unsigned long fallback, unsigned long low,
                        unsigned long high) {
    const char* text = std::getenv(name);
    const unsigned long value = text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
    return std::clamp(value, low, high);
}

std::int64_t Clock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string Hex(std::uint64_t value) {
    return ValueToHex(value, 0);
}

// --- what the child holds ---

// The word at an address of the mapping or the image's values.
std::uint64_t DataWord(Address address) {
    return Mix(address);
}

std::size_t ObjectSize(std::size_t chain, std::size_t object) {
    return 0x40 + 16 * (Mix(chain * 8 + object + 77) % 61);
}

// The word at offset of a chain's object; the next object's address at
// kNextAt instead, but in the last.
std::uint64_t ObjectWord(std::size_t chain, std::size_t object, std::size_t offset) {
    return Mix((std::uint64_t{chain} << 24) ^ (std::uint64_t{object} << 16) ^ offset ^ 0xC0FFEE);
}

// Where chain's first pointer lies: the image's array for even chains, the
// mapping for odd ones.
Address RootOf(std::size_t chain) {
    return chain % 2 == 0 ? reinterpret_cast<Address>(&gImageRoots[chain])
                          : kDataBase + chain * sizeof(std::uint64_t);
}

bool SetUpChild(long mappings) {
    auto* data = reinterpret_cast<std::uint64_t*>(bench::MapAt(kDataBase, kDataBytes));
    if (data == nullptr) {
        return false;
    }
    for (std::size_t k = 0; k < kDataBytes / 8; ++k) {
        data[k] = DataWord(kDataBase + k * 8);
    }
    for (std::uint64_t& value : gImageValues) {
        value = DataWord(reinterpret_cast<Address>(&value));
    }
    // The objects in a shuffled order with others between, so a chain's
    // objects lie apart, as a program's do.
    std::vector<std::pair<std::size_t, std::size_t>> order;
    for (std::size_t chain = 0; chain < kChains; ++chain) {
        for (std::size_t object = 0; object < kChainObjects; ++object) {
            order.emplace_back(chain, object);
        }
    }
    std::mt19937_64 random(7);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::uint64_t*> objects(kChains * kChainObjects);
    for (const auto& [chain, object] : order) {
        const std::size_t size = ObjectSize(chain, object);
        auto* words = static_cast<std::uint64_t*>(std::malloc(size));
        for (std::size_t at = 0; at < size; at += 8) {
            words[at / 8] = ObjectWord(chain, object, at);
        }
        objects[chain * kChainObjects + object] = words;
        if (random() % 3 == 0) {
            std::memset(std::malloc(32 + random() % 2000), 0, 32);  // kept, never freed
        }
    }
    for (std::size_t chain = 0; chain < kChains; ++chain) {
        for (std::size_t object = 0; object + 1 < kChainObjects; ++object) {
            objects[chain * kChainObjects + object][kNextAt / 8] =
                reinterpret_cast<std::uint64_t>(objects[chain * kChainObjects + object + 1]);
        }
        *reinterpret_cast<std::uint64_t*>(RootOf(chain)) =
            reinterpret_cast<std::uint64_t>(objects[chain * kChainObjects]);
    }
    return mappings <= 0 || bench::MapManyMappings(kManyBase, mappings);
}

// --- the entries ---

// This program's image as the child maps it too: its file name and lowest
// address.
struct Image {
    std::string name;
    Address base = 0;
};

std::optional<Image> OwnImage() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    std::ifstream maps("/proc/self/maps");
    std::optional<Image> image;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (path != exe.string()) {
            continue;
        }
        const Address start = std::strtoull(range.c_str(), nullptr, 16);
        if (!image || start < image->base) {
            image = Image{exe.filename().string(), start};
        }
    }
    return image;
}

// An entry as the bench knows it: where its first read starts, the
// offsets after each pointer, the value the child holds at its end.
struct Planned {
    std::string address;  // the expression
    NumberFormat format;
    Address start = 0;
    std::vector<std::int64_t> levels;
    NumberBits expected = 0;
};

NumberFormat FormatFor(std::uint64_t pick) {
    switch (pick % 10) {
        case 0:
            return {NumberType::Byte8, false, false};
        case 1:
            return {NumberType::Float, false, false};
        case 2:
            return {NumberType::Double, false, false};
        case 3:
            return {NumberType::Byte2, true, false};
        case 4:
            return {NumberType::Byte1, true, false};
        case 5:
            return {NumberType::Byte4, false, true};
        case 6:
            return {NumberType::Byte4, true, false};
        default:
            return {NumberType::Byte4, false, false};
    }
}

NumberBits ValueOf(const NumberFormat& format, std::uint64_t word) {
    std::uint8_t bytes[8];
    for (int k = 0; k < 8; ++k) {
        bytes[k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return LoadNumber(format, Bytes(bytes));
}

class Planner {
  public:
    explicit Planner(Image image) : image_(std::move(image)) {}

    // A plain value: in the mapping by number, or in the image's values as
    // module+offset.
    Planned Plain(std::size_t n, bool inImage, const NumberFormat& format) const {
        Planned planned;
        planned.format = format;
        if (inImage) {
            const auto address = reinterpret_cast<Address>(&gImageValues[n % kImageValues]);
            planned.start = address;
            planned.address = Relative(address);
        } else {
            planned.start = kDataBase + kValuesAt + (n * 56) % (kDataBytes - kValuesAt - 8) / 8 * 8;
            planned.address = Hex(planned.start);
        }
        planned.expected = ValueOf(format, DataWord(planned.start));
        return planned;
    }

    // Through depth pointers of a chain to a value of its object depth-1.
    Planned Through(std::size_t chain, std::size_t depth, std::uint64_t pick,
                    const NumberFormat& format) const {
        Planned planned;
        planned.format = format;
        planned.start = RootOf(chain);
        const std::size_t last = depth - 1;
        const std::size_t size = ObjectSize(chain, last);
        const std::size_t at = 0x20 + 8 * (pick % ((size - 0x28) / 8));
        planned.levels.assign(depth - 1, static_cast<std::int64_t>(kNextAt));
        planned.levels.push_back(static_cast<std::int64_t>(at));
        std::string text(depth, '[');
        text += chain % 2 == 0 ? Relative(planned.start) : Hex(planned.start);
        for (const std::int64_t level : planned.levels) {
            text += "]+" + Hex(static_cast<std::uint64_t>(level));
        }
        planned.address = text;
        planned.expected = ValueOf(format, ObjectWord(chain, last, at));
        return planned;
    }

  private:
    std::string Relative(Address address) const {
        return *QuoteModuleName(image_.name) + "+" + Hex(address - image_.base);
    }

    Image image_;
};

// The shown list: pointer and plain entries in turn.
std::vector<Planned> ShownList(const Planner& planner) {
    std::vector<Planned> list;
    for (std::size_t k = 0; k < kShownPointers + kShownPlain; ++k) {
        const std::size_t n = k / 2;
        const NumberFormat format = FormatFor(Mix(k));
        if (k % 2 == 0) {
            list.push_back(planner.Through(n, 3, Mix(k + 1000), format));
        } else {
            list.push_back(planner.Plain(n, n % 2 == 0, format));
        }
    }
    return list;
}

std::string Description(std::size_t n) {
    static const char* const kWords[] = {
        "Player", "Gold",  "Ammo",    "Health", "Mana",   "X",     "Y",         "Speed",
        "Level",  "Score", "Lives",   "Timer",  "Boss",   "Enemy", "Slot",      "Weapon",
        "Armor",  "Café",  "Crystal", "Über",   "Shield", "Stage", "Inventory", "Mult"};
    const std::size_t length = 10 + Mix(n * 3) % 31;  // 10..40
    std::string text;
    for (std::uint64_t pick = Mix(n);; pick = Mix(pick)) {
        const std::string word = kWords[pick % std::size(kWords)];
        if (text.size() + 1 + word.size() > length) {
            break;
        }
        text += (text.empty() ? "" : " ") + word;
    }
    while (text.size() < 10) {
        text += ' ';
        text += static_cast<char>('0' + n % 10);
    }
    return text;
}

std::string HoldFor(std::size_t n, const NumberFormat& format) {
    if (n % 10 != 0) {
        return {};
    }
    return format.IsFloat() ? ">= 1.5" : n % 20 == 0 ? "100" : ">= 5";
}

// 10,000 entries: 3 in 10 plain numbers, 2 in 10 module-relative, the
// rest through 1 to 4 pointers.
std::vector<Planned> TableList(const Planner& planner) {
    std::vector<Planned> list;
    for (std::size_t n = 0; n < kTableEntries; ++n) {
        const NumberFormat format = FormatFor(Mix(n + 5));
        const std::size_t kind = n % 10;
        if (kind < 3) {
            list.push_back(planner.Plain(n, false, format));
        } else if (kind < 5) {
            list.push_back(planner.Plain(n, true, format));
        } else {
            list.push_back(
                planner.Through(n % kChains, 1 + Mix(n + 9) % kChainObjects, Mix(n + 11), format));
        }
    }
    return list;
}

std::vector<edit::TableEntry> TableOf(const std::vector<Planned>& list) {
    std::vector<edit::TableEntry> table;
    for (std::size_t n = 0; n < list.size(); ++n) {
        table.push_back(
            {Description(n), list[n].address, list[n].format, HoldFor(n, list[n].format)});
    }
    return table;
}

std::string XmlEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// A Cheat Engine table of the entries as that tool lays out a user's
// table: blocks of 25 in turn at the top and in a group, every other
// group holding 10 of its 25 in a group of its own.
std::string GroupedCheatTable(const std::vector<Planned>& list,
                              const std::vector<edit::TableEntry>& table) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<CheatTable CheatEngineTableVersion=\"42\">\n  <CheatEntries>\n";
    std::size_t id = 0;
    std::size_t groups = 0;
    const auto entry = [&](std::size_t n, const std::string& indent) {
        const Planned& planned = list[n];
        const NumberFormat& format = planned.format;
        static const char* const kTypes[] = {"Byte",    "2 Bytes", "4 Bytes",
                                             "8 Bytes", "Float",   "Double"};
        xml += indent + "<CheatEntry>\n";
        xml += indent + "  <ID>" + std::to_string(id++) + "</ID>\n";
        xml +=
            indent + "  <Description>\"" + XmlEscaped(table[n].description) + "\"</Description>\n";
        if (format.isUnsigned) {
            xml += indent + "  <ShowAsSigned>0</ShowAsSigned>\n";
        }
        xml += indent + "  <Color>80000008</Color>\n";
        if (format.bigEndian) {
            xml += indent + "  <VariableType>Custom</VariableType>\n";
            xml += indent + "  <CustomType>4 Byte Big Endian</CustomType>\n";
        } else {
            xml += indent + "  <VariableType>" + kTypes[static_cast<int>(format.type)] +
                   "</VariableType>\n";
        }
        // The base: the expression inside its pointers' brackets.
        std::string base = planned.address.substr(planned.levels.size());
        base = base.substr(0, base.find(']'));
        xml += indent + "  <Address>" + XmlEscaped(base) + "</Address>\n";
        if (!planned.levels.empty()) {
            xml += indent + "  <Offsets>\n";
            for (auto level = planned.levels.rbegin(); level != planned.levels.rend(); ++level) {
                xml += indent + "    <Offset>" + Hex(static_cast<std::uint64_t>(*level)) +
                       "</Offset>\n";
            }
            xml += indent + "  </Offsets>\n";
        }
        xml += indent + "</CheatEntry>\n";
    };
    const auto open = [&](const std::string& indent) {
        xml += indent + "<CheatEntry>\n" + indent + "  <ID>" + std::to_string(id++) + "</ID>\n";
        xml += indent + "  <Description>\"Group " + std::to_string(groups++) + "\"</Description>\n";
        xml += indent + "  <GroupHeader>1</GroupHeader>\n" + indent + "  <CheatEntries>\n";
    };
    const auto close = [&](const std::string& indent) {
        xml += indent + "  </CheatEntries>\n" + indent + "</CheatEntry>\n";
    };
    for (std::size_t n = 0; n < list.size();) {
        const std::size_t block = n / 25;
        const std::size_t end = std::min(list.size(), n + 25);
        if (block % 2 == 0) {
            for (; n < end; ++n) {
                entry(n, "    ");
            }
            continue;
        }
        open("    ");
        const bool inner = block % 4 == 1;
        const std::size_t split = inner ? std::min(end, n + 15) : end;
        for (; n < split; ++n) {
            entry(n, "        ");
        }
        if (inner) {
            open("        ");
            for (; n < end; ++n) {
                entry(n, "            ");
            }
            close("        ");
        }
        close("    ");
    }
    xml += "  </CheatEntries>\n</CheatTable>\n";
    return xml;
}

// --- counting ---

struct Calls {
    std::uint64_t opens = 0, scattered = 0, reads = 0, queries = 0, byId = 0;

    Calls operator-(const Calls& other) const {
        return {opens - other.opens, scattered - other.scattered, reads - other.reads,
                queries - other.queries, byId - other.byId};
    }
};

// Counts the process-access calls, passing scattered reads on whole.
class CountingApi : public target::ForwardingProcessApi {
  public:
    explicit CountingApi(target::LinuxProcessApi& inner)
        : ForwardingProcessApi(inner), inner_(inner) {}

    target::HANDLE OpenProcess(std::uint32_t desiredAccess, ProcessId processId,
                               const AddressSpace& space) override {
        ++calls_.opens;
        return ForwardingProcessApi::OpenProcess(desiredAccess, processId, space);
    }
    std::uint32_t ReadProcessMemory(target::HANDLE process, Address address,
                                    std::span<std::uint8_t> destination) override {
        ++calls_.reads;
        return ForwardingProcessApi::ReadProcessMemory(process, address, destination);
    }
    std::size_t ReadScattered(target::HANDLE process, std::span<const target::ReadPiece> pieces,
                              std::span<std::uint8_t> destination,
                              std::span<std::uint8_t> whole) override {
        ++calls_.scattered;
        return inner_.ReadScattered(process, pieces, destination, whole);
    }
    std::optional<target::RegionInfo> VirtualQueryEx(target::HANDLE process,
                                                     Address address) override {
        ++calls_.queries;
        return ForwardingProcessApi::VirtualQueryEx(process, address);
    }

    Calls Now() const {
        Calls now = calls_;
        now.byId = inner_.ReadsById();
        return now;
    }

  private:
    target::LinuxProcessApi& inner_;
    Calls calls_;
};

using SyscallCounts = std::map<std::string, double>;

constexpr char kStartMark[] = "/kova-bench-count-from-here";
constexpr char kEndMark[] = "/kova-bench-count-up-to-here";

// The system calls of this thread alone, logged by strace attached to it,
// between two marks this thread makes: calls that look for files by those
// names.
class SyscallTrace {
  public:
    explicit SyscallTrace(std::optional<std::string> strace, fs::path folder)
        : strace_(std::move(strace)), folder_(std::move(folder)) {}

    // The calls of one run of work, by name, over times runs; none without
    // strace.
    std::optional<SyscallCounts> PerRun(const std::function<void()>& work, int times) {
        if (!strace_) {
            return std::nullopt;
        }
        std::optional<SyscallCounts> counts = Logged(work, times);
        if (!counts) {
            return std::nullopt;
        }
        for (auto& [name, count] : *counts) {
            count /= times;
        }
        return counts;
    }

  private:
    std::optional<SyscallCounts> Logged(const std::function<void()>& work, int times) {
        const fs::path out = folder_ / "strace.log";
        const pid_t tracer = bench::AttachStrace(*strace_, {}, out.string(), ::gettid());
        if (tracer < 0) {
            return std::nullopt;
        }
        ::access(kStartMark, F_OK);
        for (int k = 0; k < times; ++k) {
            work();
        }
        ::access(kEndMark, F_OK);
        bench::DetachStrace(tracer);

        std::ifstream log(out);
        SyscallCounts counts;
        bool started = false;
        bool ended = false;
        for (std::string line; !ended && std::getline(log, line);) {
            if (line.find(kStartMark) != std::string::npos) {
                started = true;
            } else if (line.find(kEndMark) != std::string::npos) {
                ended = true;
            } else if (started && std::isalpha(static_cast<unsigned char>(line[0])) &&
                       line.find('(') != std::string::npos) {
                counts[line.substr(0, line.find('('))] += 1;
            }
        }
        std::error_code ignored;
        fs::remove(out, ignored);
        return started && ended ? std::optional(counts) : std::nullopt;
    }

    std::optional<std::string> strace_;
    fs::path folder_;
};

double Total(const SyscallCounts& counts) {
    double total = 0;
    for (const auto& [name, count] : counts) {
        total += count;
    }
    return total;
}

std::string Breakdown(const SyscallCounts& counts) {
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [name, count] : counts) {
        sorted.emplace_back(-count, name);
    }
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto& [count, name] : sorted) {
        char item[64];
        std::snprintf(item, sizeof item, "%s%s %.4g", text.empty() ? "" : ", ", name.c_str(),
                      -count);
        text += item;
    }
    return text;
}

// --- timing ---

struct Stats {
    double median = 0, low = 0, high = 0;
};

Stats Of(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

struct Way {
    std::string name;
    std::function<void()> run;
    std::function<bool()> check;  // whether what the last run read is the child's
    // Before each run, untimed; a way with one runs once a sample.
    std::function<void()> prepare;
    std::vector<double> cpu, wall;  // microseconds a run, one sample a round
    std::optional<Calls> calls;
    std::optional<SyscallCounts> syscalls;
    bool right = true;
};

Way MakeWay(std::string name, std::function<void()> run, std::function<bool()> check) {
    Way way;
    way.name = std::move(name);
    way.run = std::move(run);
    way.check = std::move(check);
    return way;
}

// Runs the way back to back for at least budget nanoseconds and thrice,
// and keeps the CPU and wall time a run.
void Sample(Way& way, std::int64_t budget) {
    if (way.prepare) {
        way.prepare();
        budget = 0;
    }
    const std::int64_t cpu = Clock(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t wall = Clock(CLOCK_MONOTONIC);
    std::int64_t runs = 0;
    do {
        way.run();
        ++runs;
    } while ((runs < 3 && !way.prepare) || Clock(CLOCK_MONOTONIC) - wall < budget);
    way.cpu.push_back(static_cast<double>(Clock(CLOCK_PROCESS_CPUTIME_ID) - cpu) / 1e3 /
                      static_cast<double>(runs));
    way.wall.push_back(static_cast<double>(Clock(CLOCK_MONOTONIC) - wall) / 1e3 /
                       static_cast<double>(runs));
    way.right = way.right && way.check();
}

// Rounds of every way in an order shuffled each round.
void RunRounds(std::vector<Way>& ways, unsigned long rounds, std::int64_t budget,
               std::mt19937& random) {
    for (Way& way : ways) {
        if (way.prepare) {
            way.prepare();
        }
        way.run();  // warm
        way.right = way.check();
    }
    std::vector<std::size_t> order(ways.size());
    std::iota(order.begin(), order.end(), 0);
    for (unsigned long round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t k : order) {
            Sample(ways[k], budget);
        }
    }
}

// CPU milliseconds a second of run() at 4 a second for the given seconds,
// as the window's timer runs it.
double Paced(const std::function<void()>& run, unsigned long seconds) {
    const std::int64_t cpuBefore = Clock(CLOCK_PROCESS_CPUTIME_ID);
    std::int64_t next = Clock(CLOCK_MONOTONIC);
    for (unsigned long k = 0; k < seconds * kRefreshesPerSecond; ++k) {
        run();
        next += 1'000'000'000 / kRefreshesPerSecond;
        const timespec at{static_cast<time_t>(next / 1'000'000'000),
                          static_cast<long>(next % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
    }
    return static_cast<double>(Clock(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore) / 1e6 /
           static_cast<double>(seconds);
}

// --- the ways of one refresh ---

struct Target {
    const char* label;
    std::unique_ptr<bench::LiveChild> child;
    int mem = -1;

    ProcessId pid() const { return static_cast<ProcessId>(child->pid()); }
};

std::size_t MappingsOf(ProcessId pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) {
        ++lines;
    }
    return lines;
}

bool SameValues(const std::vector<Planned>& list, const std::vector<edit::EntryState>& states) {
    if (states.size() != list.size()) {
        return false;
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (states[k].value != list[k].expected) {
            return false;
        }
    }
    return true;
}

// The values' bytes, each entry's at the sum of the widths before.
bool SameBytes(const std::vector<Planned>& list, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    for (const Planned& planned : list) {
        if (LoadNumber(planned.format, Bytes(bytes).subspan(at)) != planned.expected) {
            return false;
        }
        at += planned.format.Width();
    }
    return true;
}

// The raw reads: each level's pointers, then the values, through read(at,
// sizes, destinations), which reads many pieces at once.
class RawReads {
  public:
    using Reader = std::function<bool(std::span<const Address>, std::span<const std::size_t>,
                                      std::span<std::uint8_t>)>;

    RawReads(const std::vector<Planned>& list, Reader read) : list_(list), read_(std::move(read)) {
        for (const Planned& planned : list) {
            widths_.push_back(planned.format.Width());
            total_ += planned.format.Width();
        }
        bytes_.resize(total_);
    }

    void Run() {
        ok_ = true;
        pending_.clear();
        at_.resize(list_.size());
        for (std::size_t k = 0; k < list_.size(); ++k) {
            at_[k] = list_[k].start;
            if (!list_[k].levels.empty()) {
                pending_.push_back(k);
            }
        }
        for (std::size_t level = 0; !pending_.empty(); ++level) {
            from_.clear();
            for (const std::size_t k : pending_) {
                from_.push_back(at_[k]);
            }
            sizes_.assign(pending_.size(), sizeof(std::uint64_t));
            words_.resize(pending_.size());
            ok_ &= read_(from_, sizes_,
                         std::span(reinterpret_cast<std::uint8_t*>(words_.data()),
                                   words_.size() * sizeof(std::uint64_t)));
            std::size_t kept = 0;
            for (std::size_t i = 0; i < pending_.size(); ++i) {
                const std::size_t k = pending_[i];
                at_[k] = words_[i] + static_cast<Address>(list_[k].levels[level]);
                if (level + 1 < list_[k].levels.size()) {
                    pending_[kept++] = k;
                }
            }
            pending_.resize(kept);
        }
        ok_ &= read_(at_, widths_, bytes_);
    }

    bool Right() const { return ok_ && SameBytes(list_, bytes_); }

  private:
    const std::vector<Planned>& list_;
    Reader read_;
    std::vector<std::size_t> widths_;
    std::size_t total_ = 0;
    std::vector<Address> at_, from_;
    std::vector<std::size_t> pending_, sizes_;
    std::vector<std::uint64_t> words_;
    std::vector<std::uint8_t> bytes_;
    bool ok_ = false;
};

// process_vm_readv, IOV_MAX pieces a call.
RawReads::Reader ByVector(pid_t pid) {
    auto local = std::make_shared<std::vector<iovec>>();
    auto remote = std::make_shared<std::vector<iovec>>();
    return [pid, local, remote](std::span<const Address> at, std::span<const std::size_t> sizes,
                                std::span<std::uint8_t> into) {
        bool ok = true;
        std::size_t offset = 0;
        for (std::size_t from = 0; from < at.size(); from += IOV_MAX) {
            const std::size_t n = std::min<std::size_t>(IOV_MAX, at.size() - from);
            local->resize(n);
            remote->resize(n);
            std::size_t bytes = 0;
            for (std::size_t k = 0; k < n; ++k) {
                (*local)[k] = {into.data() + offset, sizes[from + k]};
                (*remote)[k] = {reinterpret_cast<void*>(at[from + k]), sizes[from + k]};
                offset += sizes[from + k];
                bytes += sizes[from + k];
            }
            ok &= ::process_vm_readv(pid, local->data(), n, remote->data(), n, 0) ==
                  static_cast<ssize_t>(bytes);
        }
        return ok;
    };
}

// One pread a piece on the memory file.
RawReads::Reader ByPread(int mem) {
    return [mem](std::span<const Address> at, std::span<const std::size_t> sizes,
                 std::span<std::uint8_t> into) {
        bool ok = true;
        std::size_t offset = 0;
        for (std::size_t k = 0; k < at.size(); ++k) {
            ok &= ::pread(mem, into.data() + offset, sizes[k], static_cast<off_t>(at[k])) ==
                  static_cast<ssize_t>(sizes[k]);
            offset += sizes[k];
        }
        return ok;
    };
}

// AddressList::Read's reads alone, on a handle opened once: its maps read
// once, the modules once.
class KeptReads {
  public:
    KeptReads(target::ProcessApi& api, ProcessId pid, const AddressSpace& view,
              const edit::AddressList& list)
        : api_(api),
          view_(view),
          handle_(target::OpenTarget(api, target::kAccessRead, pid, view)),
          resolver_(api) {
        for (const edit::AddressEntry& entry : list.Entries()) {
            expressions_.push_back(&entry.expression);
            formats_.push_back(entry.format);
        }
    }

    void Run() {
        resolved_.assign(expressions_.size(), std::nullopt);
        resolver_.Resolve(handle_.get(), view_, expressions_, resolved_);
        pieces_.clear();
        std::size_t total = 0;
        for (std::size_t k = 0; k < resolved_.size(); ++k) {
            const auto width = static_cast<std::uint32_t>(formats_[k].Width());
            pieces_.push_back({resolved_[k].value_or(0), width});
            total += width;
        }
        bytes_.resize(total);
        whole_.resize(pieces_.size());
        api_.ReadScattered(handle_.get(), pieces_, bytes_, whole_);
    }

    bool Right(const std::vector<Planned>& list) const {
        return std::all_of(whole_.begin(), whole_.end(), [](std::uint8_t w) { return w != 0; }) &&
               SameBytes(list, bytes_);
    }

  private:
    target::ProcessApi& api_;
    AddressSpace view_;
    target::ScopedHandle handle_;
    target::AddressResolver resolver_;
    std::vector<const AddressExpression*> expressions_;
    std::vector<NumberFormat> formats_;
    std::vector<std::optional<Address>> resolved_;
    std::vector<target::ReadPiece> pieces_;
    std::vector<std::uint8_t> bytes_, whole_;
};

struct Settings {
    unsigned long rounds = 9;
    unsigned long pacedRounds = 3;
    unsigned long seconds = 2;
    std::int64_t budget = 40'000'000;  // nanoseconds a sample
};

struct Bench {
    CountingApi& api;
    ViewSpaces views;
    SyscallTrace& trace;
    Settings settings;
    std::mt19937 random{2024};
    std::string out;  // the tables, printed at the end

    void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        out += line;
    }
};

// A folder in $TMPDIR, else /var/tmp, removed with what it holds.
class TempFolder {
  public:
    TempFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp") /
                               "kova-address-list-bench-XXXXXX")
                                  .string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string CountText(const Way& way) {
    char text[32] = "-";
    if (way.syscalls) {
        std::snprintf(text, sizeof text, "%.1f", Total(*way.syscalls));
    }
    return text;
}

std::string VectorReads(const Way& way) {
    char text[32] = "-";
    if (way.calls) {
        std::snprintf(text, sizeof text, "%ju", static_cast<std::uintmax_t>(way.calls->byId));
    } else if (way.syscalls) {
        const auto found = way.syscalls->find("process_vm_readv");
        std::snprintf(text, sizeof text, "%.0f",
                      found == way.syscalls->end() ? 0.0 : found->second);
    }
    return text;
}

void CountCalls(Bench& bench, std::vector<Way>& ways, std::size_t kovaWays, int traced) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
        Way& way = ways[k];
        way.run();  // what a first run reads once (the modules) is not counted
        if (k < kovaWays) {
            const Calls before = bench.api.Now();
            way.run();
            way.calls = bench.api.Now() - before;
        }
        way.syscalls = bench.trace.PerRun(way.run, traced);
    }
}

void Refreshes(Bench& bench, const Target& target, const std::vector<Planned>& shown) {
    std::fprintf(stderr, "refreshes of %s\n", target.label);
    const AddressSpace& wide = bench.views.wide;
    const ProcessId pid = target.pid();
    std::vector<edit::TableEntry> table;
    for (const Planned& planned : shown) {
        table.push_back({"", planned.address, planned.format, ""});
    }
    edit::AddressList list(bench.api, bench.views, [] {});
    list.SetView(wide);
    list.SetTarget(pid);
    list.Replace(table);
    std::vector<edit::EntryState> states;
    KeptReads kept(bench.api, pid, wide, list);
    RawReads byVector(shown, ByVector(static_cast<pid_t>(pid)));
    RawReads byPread(shown, ByPread(target.mem));
    bool opened = false;
    bool described = false;

    std::vector<Way> ways;
    ways.push_back(MakeWay(
        "KOVA: AddressList::Read()", [&] { states = list.Read(); },
        [&] { return SameValues(shown, states); }));
    ways.push_back(MakeWay(
        "  of it: open and close the target",
        [&] {
            opened =
                static_cast<bool>(target::OpenTarget(bench.api, target::kAccessRead, pid, wide));
        },
        [&] { return opened; }));
    ways.push_back(MakeWay(
        "  of it: open, read the maps, close",
        [&] {
            const target::ScopedHandle handle =
                target::OpenTarget(bench.api, target::kAccessRead, pid, wide);
            described = handle && bench.api.VirtualQueryEx(handle.get(), wide.Lowest());
        },
        [&] { return described; }));
    ways.push_back(MakeWay(
        "  of it: the reads, on a handle kept open", [&] { kept.Run(); },
        [&] { return kept.Right(shown); }));
    ways.push_back(MakeWay(
        "raw process_vm_readv, IOV_MAX a call", [&] { byVector.Run(); },
        [&] { return byVector.Right(); }));
    ways.push_back(MakeWay(
        "raw pread a pointer or value, /proc/PID/mem", [&] { byPread.Run(); },
        [&] { return byPread.Right(); }));
    constexpr std::size_t kKovaWays = 4;
    CountCalls(bench, ways, kKovaWays, 20);
    RunRounds(ways, bench.settings.rounds, bench.settings.budget, bench.random);

    // Paced as the window's timer runs them, taking turns; one list with
    // an entry more, of a module the child does not map, which makes the
    // list look for its modules again once a second.
    std::vector<edit::TableEntry> withMissing = table;
    withMissing.push_back({"", "notmapped.so+10", {}, ""});
    edit::AddressList missing(bench.api, bench.views, [] {});
    missing.SetView(wide);
    missing.SetTarget(pid);
    missing.Replace(withMissing);
    std::vector<edit::EntryState> missingStates;
    struct PacedWay {
        const char* name;
        std::function<void()> run;
        std::vector<double> cpu;
    };
    std::vector<PacedWay> paced = {
        {"KOVA: AddressList::Read()", ways[0].run, {}},
        {"KOVA: Read(), one entry more of a module not mapped",
         [&] { missingStates = missing.Read(); },
         {}},
        {"raw process_vm_readv, IOV_MAX a call", ways[4].run, {}},
    };
    std::vector<std::size_t> order = {0, 1, 2};
    for (unsigned long run = 0; run < bench.settings.pacedRounds; ++run) {
        std::shuffle(order.begin(), order.end(), bench.random);
        for (const std::size_t k : order) {
            paced[k].cpu.push_back(Paced(paced[k].run, bench.settings.seconds));
        }
    }
    const bool pacedRight =
        ways[0].check() && byVector.Right() &&
        (bench.settings.pacedRounds == 0 ||
         (missingStates.size() == withMissing.size() && !missingStates.back().address &&
          SameValues(shown, {missingStates.begin(), missingStates.end() - 1})));

    bench.Say(
        "\nRefresh of %zu entries (%zu through three pointers, %zu plain; half of each "
        "as module+offset)\nin %s: %zu mappings. Refreshes back to back: CPU and wall us a "
        "refresh, CPU ms a second\nat %d a second, CPU against the raw process_vm_readv, and "
        "a refresh's system calls (strace), process_vm_readv calls and opens.\n",
        shown.size(), kShownPointers, kShownPlain, target.label, MappingsOf(pid),
        kRefreshesPerSecond);
    bench.Say("%-46s %9s %19s %9s %9s %8s %9s %6s %6s\n", "", "CPU us", "(range)", "wall us",
              "ms/s", "x readv", "syscalls", "readv", "opens");
    const double raw = Of(ways[4].cpu).median;
    for (const Way& way : ways) {
        const Stats cpu = Of(way.cpu);
        const Stats wall = Of(way.wall);
        char range[64];
        std::snprintf(range, sizeof range, "(%.1f-%.1f)", cpu.low, cpu.high);
        char opens[16] = "-";
        if (way.calls) {
            std::snprintf(opens, sizeof opens, "%ju",
                          static_cast<std::uintmax_t>(way.calls->opens));
        }
        bench.Say("%-46s %9.1f %19s %9.1f %9.3f %8.2f %9s %6s %6s%s\n", way.name.c_str(),
                  cpu.median, range, wall.median, cpu.median * kRefreshesPerSecond / 1e3,
                  cpu.median / raw, CountText(way).c_str(), VectorReads(way).c_str(), opens,
                  way.right ? "" : "  WRONG VALUES");
    }
    if (bench.settings.pacedRounds > 0) {
        bench.Say(
            "Paced at %d a second for %lu s, as the window refreshes: CPU ms a second "
            "(range over %lu runs), x raw:%s\n",
            kRefreshesPerSecond, bench.settings.seconds, bench.settings.pacedRounds,
            pacedRight ? "" : "  WRONG VALUES");
        const double pacedRaw = Of(paced[2].cpu).median;
        for (const PacedWay& way : paced) {
            const Stats cpu = Of(way.cpu);
            char range[64];
            std::snprintf(range, sizeof range, "(%.3f-%.3f)", cpu.low, cpu.high);
            bench.Say("%-56s %9.3f %19s %8.2f\n", way.name, cpu.median, range,
                      cpu.median / pacedRaw);
        }
    }
    const double kova = Of(ways[0].cpu).median;
    bench.Say(
        "KOVA / raw process_vm_readv %.2fx, / raw pread %.2fx; open, maps and close are "
        "%.0f%% of KOVA's refresh, the reads on a kept handle %.0f%%\n",
        kova / raw, kova / Of(ways[5].cpu).median, 100 * Of(ways[2].cpu).median / kova,
        100 * Of(ways[3].cpu).median / kova);
    for (const Way& way : ways) {
        if (way.syscalls) {
            bench.Say("  system calls, %s: %s\n",
                      way.name.substr(way.name.find_first_not_of(' ')).c_str(),
                      Breakdown(*way.syscalls).c_str());
        }
    }
}

void Tables(Bench& bench, const Target& plain, const Target& many, const std::vector<Planned>& list,
            const fs::path& folder) {
    std::fprintf(stderr, "tables\n");
    const std::vector<edit::TableEntry> table = TableOf(list);
    const fs::path kovaFile = folder / "list.kovalist";
    const fs::path cheatFile = folder / "list.CT";
    const fs::path groupedFile = folder / "grouped.CT";
    std::ofstream(groupedFile, std::ios::binary) << GroupedCheatTable(list, table);
    // Each file is there before it is read.
    edit::WriteAddressTable(kovaFile, table, edit::TableFormat::Kova);
    edit::WriteAddressTable(cheatFile, table, edit::TableFormat::CheatEngine);
    std::string kovaBytes;
    {
        std::ifstream in(kovaFile, std::ios::binary);
        kovaBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    const auto sameAddresses = [&](const edit::TableRead& read) {
        if (!read.valid || read.entries.size() != table.size()) {
            return false;
        }
        for (std::size_t k = 0; k < table.size(); ++k) {
            if (ParseAddressExpression(read.entries[k].address) !=
                    ParseAddressExpression(table[k].address) ||
                read.entries[k].format != table[k].format ||
                !read.entries[k].description.ends_with(table[k].description)) {
                return false;
            }
        }
        return true;
    };

    edit::TableWriteOutcome wroteKova{}, wroteCheat{};
    std::string formatted;
    edit::TableRead readKova, parsedKova, readCheat, readGrouped;
    const AddressSpace& wide = bench.views.wide;
    edit::AddressList replaced(bench.api, bench.views, [] {});
    const auto makeList = [&](const Target& target) {
        auto made = std::make_unique<edit::AddressList>(bench.api, bench.views, [] {});
        made->SetView(wide);
        made->SetTarget(target.pid());
        made->Replace(table);
        return made;
    };
    std::unique_ptr<edit::AddressList> plainList = makeList(plain);
    std::unique_ptr<edit::AddressList> manyList = makeList(many);
    std::unique_ptr<edit::AddressList> fresh;
    std::vector<edit::EntryState> plainStates, manyStates, freshStates;

    std::vector<Way> ways;
    ways.push_back(MakeWay(
        "WriteAddressTable, KOVA's JSON",
        [&] { wroteKova = edit::WriteAddressTable(kovaFile, table, edit::TableFormat::Kova); },
        [&] { return wroteKova == edit::TableWriteOutcome::Done; }));
    ways.push_back(MakeWay(
        "  of it: FormatKovaTable", [&] { formatted = edit::FormatKovaTable(table); },
        [&] { return formatted == kovaBytes; }));
    ways.push_back(MakeWay(
        "WriteAddressTable, Cheat Engine's XML",
        [&] {
            wroteCheat = edit::WriteAddressTable(cheatFile, table, edit::TableFormat::CheatEngine);
        },
        [&] { return wroteCheat == edit::TableWriteOutcome::Done; }));
    ways.push_back(MakeWay(
        "  of it: FormatCheatTable", [&] { formatted = edit::FormatCheatTable(table); },
        [&] { return !formatted.empty(); }));
    ways.push_back(MakeWay(
        "ReadAddressTable, KOVA's JSON", [&] { readKova = edit::ReadAddressTable(kovaFile); },
        [&] { return readKova.valid && readKova.entries == table; }));
    ways.push_back(MakeWay(
        "  of it: ParseAddressTable of its bytes",
        [&] { parsedKova = edit::ParseAddressTable(kovaBytes); },
        [&] { return parsedKova.valid && parsedKova.entries == table; }));
    ways.push_back(MakeWay(
        "ReadAddressTable, Cheat Engine's XML as written",
        [&] { readCheat = edit::ReadAddressTable(cheatFile); },
        [&] { return sameAddresses(readCheat); }));
    ways.push_back(MakeWay(
        "ReadAddressTable, Cheat Engine's XML in groups",
        [&] { readGrouped = edit::ReadAddressTable(groupedFile); },
        [&] { return sameAddresses(readGrouped); }));
    ways.push_back(MakeWay(
        "AddressList::Replace of the entries", [&] { replaced.Replace(table); },
        [&] { return replaced.Entries().size() == table.size(); }));
    Way first = MakeWay(
        "first Read() of a new list, after Replace", [&] { freshStates = fresh->Read(); },
        [&] { return SameValues(list, freshStates); });
    first.prepare = [&] { fresh = makeList(plain); };
    ways.push_back(std::move(first));
    ways.push_back(MakeWay(
        "Read() again", [&] { plainStates = plainList->Read(); },
        [&] { return SameValues(list, plainStates); }));
    Way firstMany = MakeWay(
        "first Read() of a new list, 5,000 mappings", [&] { freshStates = fresh->Read(); },
        [&] { return SameValues(list, freshStates); });
    firstMany.prepare = [&] { fresh = makeList(many); };
    ways.push_back(std::move(firstMany));
    ways.push_back(MakeWay(
        "Read() again, 5,000 mappings", [&] { manyStates = manyList->Read(); },
        [&] { return SameValues(list, manyStates); }));
    // The reads' calls counted, and every way's system calls; a Read() of
    // the same list again after one that read the modules.
    constexpr std::size_t kFirstRead = 9;
    for (std::size_t k = 0; k < ways.size(); ++k) {
        Way& way = ways[k];
        if (way.prepare) {
            way.prepare();
        } else {
            way.run();
        }
        if (k >= kFirstRead) {
            const Calls before = bench.api.Now();
            way.run();
            way.calls = bench.api.Now() - before;
        }
        if (way.prepare) {
            way.prepare();
        }
        way.syscalls = bench.trace.PerRun(way.run, 1);
    }
    RunRounds(ways, bench.settings.rounds, bench.settings.budget, bench.random);

    std::size_t shortest = SIZE_MAX, longest = 0;
    for (const edit::TableEntry& entry : table) {
        shortest = std::min(shortest, entry.description.size());
        longest = std::max(longest, entry.description.size());
    }
    bench.Say(
        "\nTables of %zu entries: 3 in 10 plain numbers, 2 in 10 module+offset, the rest "
        "through 1 to 4 pointers;\ndescriptions of %zu to %zu bytes, a hold rule on every "
        "tenth; files in %s. Wall and CPU ms a call, a call's system calls (strace)\nand, "
        "for the reads of the list, its region queries (the walk for its modules).\n",
        table.size(), shortest, longest, folder.parent_path().c_str());
    bench.Say("%-46s %9s %19s %9s %9s %9s %8s\n", "", "wall ms", "(range)", "CPU ms", "file KiB",
              "syscalls", "queries");
    const auto size = [](const fs::path& file) {
        std::error_code error;
        const auto bytes = fs::file_size(file, error);
        return error ? 0.0 : static_cast<double>(bytes) / 1024;
    };
    const double sizes[] = {size(kovaFile), 0, size(cheatFile), 0, 0, 0, 0, size(groupedFile)};
    for (std::size_t k = 0; k < ways.size(); ++k) {
        const Way& way = ways[k];
        const Stats wall = Of(way.wall);
        const Stats cpu = Of(way.cpu);
        char range[64];
        std::snprintf(range, sizeof range, "(%.2f-%.2f)", wall.low / 1e3, wall.high / 1e3);
        char file[32] = "";
        if (k < std::size(sizes) && sizes[k] > 0) {
            std::snprintf(file, sizeof file, "%.0f", sizes[k]);
        }
        char queries[32] = "";
        if (way.calls) {
            std::snprintf(queries, sizeof queries, "%ju",
                          static_cast<std::uintmax_t>(way.calls->queries));
        }
        bench.Say("%-46s %9.2f %19s %9.2f %9s %9s %8s%s\n", way.name.c_str(), wall.median / 1e3,
                  range, cpu.median / 1e3, file, way.syscalls ? CountText(way).c_str() : "",
                  queries, way.right ? "" : "  WRONG");
    }
    for (const Way& way : ways) {
        if (way.syscalls) {
            const std::string calls = Breakdown(*way.syscalls);
            bench.Say("  system calls, %s: %s\n",
                      way.name.substr(way.name.find_first_not_of(' ')).c_str(),
                      calls.empty() ? "none" : calls.c_str());
        }
    }
}

}  // namespace

int main() {
    Settings settings;
    settings.rounds = EnvNumber("KOVA_BENCH_ROUNDS", 9, 1, 100);
    settings.pacedRounds = EnvNumber("KOVA_BENCH_PACED_ROUNDS", 3, 0, 20);
    settings.seconds = EnvNumber("KOVA_BENCH_SECONDS", 2, 1, 60);
    settings.budget =
        static_cast<std::int64_t>(EnvNumber("KOVA_BENCH_SAMPLE_MS", 40, 1, 10000)) * 1'000'000;

    // Before anything else is allocated or started: the children start
    // from a small copy, and no thread.
    Target plain{"a child of its own mappings",
                 std::make_unique<bench::LiveChild>([] { return SetUpChild(0); })};
    Target many{"the same child with 5,000 more",
                std::make_unique<bench::LiveChild>([] { return SetUpChild(kManyMappings); })};
    for (Target* target : {&plain, &many}) {
        if (target->child->pid() == 0) {
            std::fprintf(stderr, "cannot start the children with their mapping at %#jx\n",
                         static_cast<std::uintmax_t>(kDataBase));
            return 1;
        }
        target->mem = ::open(("/proc/" + std::to_string(target->pid()) + "/mem").c_str(),
                             O_RDONLY | O_CLOEXEC);
        if (target->mem < 0) {
            std::perror("open /proc/PID/mem");
            return 1;
        }
    }
    const std::optional<Image> image = OwnImage();
    if (!image || !QuoteModuleName(image->name)) {
        std::fprintf(stderr, "cannot find this program's image among its mappings\n");
        return 1;
    }
    const TempFolder folder;
    if (folder.path().empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    const Planner planner(*image);
    const std::vector<Planned> shown = ShownList(planner);
    const std::vector<Planned> tabled = TableList(planner);

    target::LinuxProcessApi backend;
    CountingApi api(backend);
    const std::optional<std::string> strace = bench::FindStrace();
    SyscallTrace trace(strace, folder.path());
    const ViewSpaces views{target::ViewSpace(backend, ViewWidth::Bits32),
                           target::ViewSpace(backend, ViewWidth::Bits64)};
    Bench bench{api, views, trace, settings, std::mt19937(2024), {}};

    Refreshes(bench, plain, shown);
    Refreshes(bench, many, shown);
    Tables(bench, plain, many, tabled, folder.path());

    std::fputs(bench.out.c_str(), stdout);
    if (!strace) {
        std::puts("strace is not installed: no system calls counted");
    }
    for (Target* target : {&plain, &many}) {
        ::close(target->mem);
    }
    return 0;
}
