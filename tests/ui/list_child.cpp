// A position-independent program whose numbers an address list keeps, laid
// out as tests/ui/list_child_layout.h says. Its image holds `lives`, a
// number in .data, and the global that starts the high chain, whose
// objects are on the heap. It maps the data file its one argument names,
// privately, at a page below 4 GiB chosen at random at each start: the
// file holds `stock` and starts the low chain, whose objects are mapped
// below 4 GiB too, so every pointer of that chain, 8 bytes, is below 4 GiB.
//
// Once ready, and in answer to "move", it prints
//   PID BASE LIVES HEAD CHAIN FILE STOCK LOWCHAIN
// the addresses in hex without a prefix: the image's lowest address, lives,
// the global that starts the high chain, that chain's value, the file's
// address, stock and the low chain's value. It then takes one command a
// line on its standard input and answers each with one line:
//   get NAME    the number NAME, as the program finds it through its pointers
//   set NAME N  stores N there; answers "ok"
//   move N      makes new objects for both chains, their values N, and
//               points the chains to them; the objects before stay where
//               they are, as oldchain and oldlowchain
// where NAME is lives, chain, oldchain, stock, lowchain or oldlowchain. It
// ends when its input does.
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/ui/child_memory.h"
#include "tests/ui/list_child_layout.h"

// The image's ELF header, which the linker puts at its lowest address.
extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace {

using kova::child::Fail;
using kova::child::Load;
using kova::child::MapLow;
using kova::child::Store;

using namespace kova::list_child;

// Initialised, so both lie in .data, in pages mapped from the file.
std::int32_t lives = 100;
unsigned char* highHead = reinterpret_cast<unsigned char*>(&lives);  // until the chain is made

unsigned char* NewLink(bool low) {
    if (low) {
        return MapLow(kLinkSize, -1);
    }
    auto* link = static_cast<unsigned char*>(std::calloc(1, kLinkSize));
    if (link == nullptr) {
        Fail("calloc");
    }
    return link;
}

unsigned char* Next(const unsigned char* from, std::size_t at) {
    unsigned char* to = nullptr;
    std::memcpy(&to, from + at, sizeof to);
    return to;
}

// A chain from the pointer at head, and the value it had before it moved.
struct Chain {
    unsigned char** head;
    bool low;
    bool made = false;
    unsigned char* old = nullptr;  // the last object before the last move

    void Make(std::int32_t value) {
        unsigned char* first = NewLink(low);
        unsigned char* second = NewLink(low);
        unsigned char* third = NewLink(low);
        std::memcpy(first + kFirstNextAt, &second, sizeof second);
        std::memcpy(second + kSecondNextAt, &third, sizeof third);
        Store(third + kValueAt, value);
        if (made) {
            old = Last();
        }
        std::atomic_ref(*head).store(first);
        made = true;
    }
    // The last object, through the pointers as they are now.
    unsigned char* Last() const {
        return Next(Next(std::atomic_ref(*head).load(), kFirstNextAt), kSecondNextAt);
    }
    void* Value() const { return Last() + kValueAt; }
    void* OldValue() const { return old == nullptr ? nullptr : old + kValueAt; }
};

struct Program {
    int fd = -1;
    unsigned char* file = nullptr;
    unsigned char* oldFile = nullptr;  // where the file was before the last remap
    Chain high{&highHead, false};
    Chain low{nullptr, true};

    void* Named(const std::string& name) const {
        if (name == "lives") {
            return &lives;
        }
        if (name == "stock") {
            return file + kStockAt;
        }
        if (name == "oldstock") {
            return oldFile == nullptr ? nullptr : oldFile + kStockAt;
        }
        if (name == "chain" || name == "lowchain") {
            return (name == "chain" ? high : low).Value();
        }
        if (name == "oldchain" || name == "oldlowchain") {
            return (name == "oldchain" ? high : low).OldValue();
        }
        return nullptr;
    }

    void Where() const {
        const auto hex = [](const void* at) {
            return static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(at));
        };
        std::printf("%d %jx %jx %jx %jx %jx %jx %jx\n", static_cast<int>(::getpid()),
                    hex(&__ehdr_start), hex(&lives), hex(&highHead), hex(high.Value()), hex(file),
                    hex(file + kStockAt), hex(low.Value()));
        std::fflush(stdout);
    }

    // Maps the file at another page, stock there the number, the low chain
    // started from there, and puts anonymous memory where the file was, as
    // a program that unloads a file and loads it again may find.
    void Remap(std::int32_t value) {
        unsigned char* moved = MapLow(kFileSize, fd);
        std::memcpy(moved + kLowHeadAt, file + kLowHeadAt, sizeof(std::uintptr_t));
        Store(moved + kStockAt, value);
        low.head = reinterpret_cast<unsigned char**>(moved + kLowHeadAt);
        if (::mmap(file, kFileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0) != file) {
            Fail("mmap over the file");
        }
        oldFile = file;
        file = moved;
    }

    void Answer(const std::string& line) {
        std::istringstream words(line);
        std::string command, name;
        long long number = 0;
        words >> command;
        if (command == "remap" && words >> number) {
            Remap(static_cast<std::int32_t>(number));
            Where();
            return;
        }
        if (command == "move" && words >> number) {
            high.Make(static_cast<std::int32_t>(number));
            low.Make(static_cast<std::int32_t>(number));
            Where();
            return;
        }
        words >> name;
        void* at = Named(name);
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
};

}  // namespace

int main(int argc, char** argv) {
    kova::child::AllowAnyTracer();
    const int fd = kova::child::OpenDataFile(argc, argv);
    Program program;
    program.fd = fd;
    // Private: the program's numbers are its own, never the file's.
    program.file = MapLow(kFileSize, fd);
    program.low.head = reinterpret_cast<unsigned char**>(program.file + kLowHeadAt);
    Store(program.file + kStockAt, 200);
    program.high.Make(300);
    program.low.Make(400);
    program.Where();

    std::string line;
    while (std::getline(std::cin, line)) {
        program.Answer(line);
    }
    return 0;
}
