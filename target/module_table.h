// The modules of a target: the mappings of one file, the anonymous
// mappings between two of them (Wine loads a Windows program's sections
// into anonymous memory between the mappings of its file), and the
// anonymous mapping right after its last one (where a program's zeroed
// data lives), named by the file's name. An address list writes a place in a module as
// `name+offset` from the module's base, the lowest address mapped from the
// file, so that it names the same place when the program starts again at
// another base.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_expression.h"
#include "core/address_space.h"
#include "target/process_api.h"

namespace kova::target {

struct Module {
    std::string name;  // the last part of the file's path, as the system gives it
    std::string path;
    Address base = 0;  // the lowest address mapped from the file
    // The file's mappings and the anonymous one right after its last, in
    // ascending order.
    std::vector<AddressRange> ranges;

    bool operator==(const Module&) const = default;
};

class ModuleTable {
  public:
    ModuleTable() = default;
    explicit ModuleTable(std::vector<Module> modules);

    // The modules of a process opened in space, from one walk of its
    // regions (committed ones, accessible or not); none when the first
    // region cannot be described.
    static ModuleTable Read(ProcessApi& api, HANDLE process, const AddressSpace& space);

    // The module of that name: one named exactly so; else, for a Windows
    // image (a name ending in .exe, .dll and the like, whose case Windows
    // does not count), one whose name differs in case only. Where two
    // files share a name, the one mapped lowest.
    const Module* Find(std::string_view name) const;

    // The module one of whose ranges holds the address.
    const Module* Holding(Address address) const;

    const std::vector<Module>& Modules() const { return modules_; }

  private:
    // A range of a module, for the search by address.
    struct Span {
        AddressRange range;
        std::size_t module;
    };

    std::vector<Module> modules_;  // by base
    // Indices of modules_ by name, then base; of the Windows images alone
    // by name without case, then base.
    std::vector<std::size_t> byName_, byFoldedName_;
    std::vector<Span> spans_;  // by first address
};

// Whether the module's file is still mapped at its base in the process: a
// file unmapped and mapped again elsewhere (a library closed and opened
// anew, a game's data loaded again) is not, and a table that names it must
// be read again.
bool StillMapped(ProcessApi& api, HANDLE process, const Module& module);

// The address as `module+offset` where it lies in a module that its name
// finds again (a name two files share finds the lowest only) and that name
// can be written; none otherwise.
std::optional<AddressExpression> ModuleRelative(const ModuleTable& modules, Address address);

}  // namespace kova::target
