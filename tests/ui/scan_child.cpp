// A position-independent program whose values lie three pointers below a
// place of a module, laid out as tests/ui/scan_child_layout.h says: the
// wide chain from a global in its image through objects on its heap, the
// narrow chain of 4-byte pointers from a data file it maps below 4 GiB
// (its one argument) through objects mapped there too. Each start puts the
// file and the narrow objects at other pages below 4 GiB, drawn at random,
// and the kernel puts the image and the heap elsewhere.
//
// Once ready it prints
//   PID WIDE NARROW HEAD
// the addresses of the two values and the offset of the wide chain's
// global from the image's lowest address, in hex without a prefix. It then takes
// one command a line on its standard input and answers each with one line:
//   get NAME    the value NAME, as the program finds it through its pointers
//   set NAME N  stores N there; answers "ok"
// where NAME is wide or narrow. It ends when its input does.
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/ui/child_memory.h"
#include "tests/ui/scan_child_layout.h"

// The image's ELF header, which the linker puts at its lowest address.
extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace {

using kova::child::Fail;
using kova::child::Load;
using kova::child::MapLow;
using kova::child::Store;

using namespace kova::scan_child;

// Initialised, so it lies in .data, in a page mapped from the file.
unsigned char* wideHead = reinterpret_cast<unsigned char*>(&wideHead);

// The wide chain: 8-byte pointers, objects from the heap.
unsigned char* MakeWide(std::int32_t value) {
    unsigned char* links[3];
    for (unsigned char*& link : links) {
        link = static_cast<unsigned char*>(std::calloc(1, kLinkSize));
        if (link == nullptr) {
            Fail("calloc");
        }
    }
    std::memcpy(links[0] + kFirstNextAt, &links[1], sizeof links[1]);
    std::memcpy(links[1] + kSecondNextAt, &links[2], sizeof links[2]);
    Store(links[2] + kValueAt, value);
    wideHead = links[0];
    return links[2] + kValueAt;
}

// The narrow chain: 4-byte pointers from the file's head, objects below
// 4 GiB.
unsigned char* MakeNarrow(unsigned char* file, std::int32_t value) {
    unsigned char* links[3];
    for (unsigned char*& link : links) {
        link = MapLow(kLinkSize, -1);
    }
    const auto put = [](unsigned char* at, const unsigned char* link) {
        const auto low = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(link));
        std::memcpy(at, &low, sizeof low);
    };
    put(links[0] + kFirstNextAt, links[1]);
    put(links[1] + kSecondNextAt, links[2]);
    Store(links[2] + kValueAt, value);
    put(file + kNarrowHeadAt, links[0]);
    return links[2] + kValueAt;
}

// Where a chain leads now, through its pointers as they are.
void* WideValue() {
    unsigned char* first = wideHead;
    unsigned char* second = nullptr;
    unsigned char* third = nullptr;
    std::memcpy(&second, first + kFirstNextAt, sizeof second);
    std::memcpy(&third, second + kSecondNextAt, sizeof third);
    return third + kValueAt;
}
void* NarrowValue(const unsigned char* file) {
    std::uint32_t at = 0;
    std::memcpy(&at, file + kNarrowHeadAt, sizeof at);
    std::memcpy(&at, reinterpret_cast<unsigned char*>(std::uintptr_t{at}) + kFirstNextAt,
                sizeof at);
    std::memcpy(&at, reinterpret_cast<unsigned char*>(std::uintptr_t{at}) + kSecondNextAt,
                sizeof at);
    return reinterpret_cast<unsigned char*>(std::uintptr_t{at}) + kValueAt;
}

}  // namespace

int main(int argc, char** argv) {
    kova::child::AllowAnyTracer();
    const int fd = kova::child::OpenDataFile(argc, argv);
    // Private: the program's pointers are its own, never the file's.
    unsigned char* file = MapLow(kFileSize, fd);
    const unsigned char* wide = MakeWide(300);
    const unsigned char* narrow = MakeNarrow(file, 400);
    const auto hex = [](const void* at) {
        return static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(at));
    };
    std::printf("%d %jx %jx %jx\n", static_cast<int>(::getpid()), hex(wide), hex(narrow),
                hex(&wideHead) - hex(&__ehdr_start));
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, name;
        long long number = 0;
        words >> command >> name;
        void* at = name == "wide" ? WideValue() : name == "narrow" ? NarrowValue(file) : nullptr;
        if (at != nullptr && command == "get") {
            std::printf("%d\n", static_cast<int>(Load(at)));
        } else if (at != nullptr && command == "set" && words >> number) {
            Store(at, static_cast<std::int32_t>(number));
            std::printf("ok\n");
        } else {
            std::printf("? %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
