// Where address expressions (core/address_expression.h) point now in one
// target. Many are resolved together, level by level: the bases from the
// target's modules, then each level's pointers of every expression in one
// scattered read, so a list of a thousand pointer entries costs a few
// system calls, not one a pointer.
//
// A pointer is the view's width (8 bytes in the 64-bit view, 4 in the 32-bit
// one), little-endian; arithmetic wraps as the view's does. An expression
// does not resolve when its module is not mapped, a pointer cannot be read,
// its base is an address the view cannot name, or a pointer read lies
// outside the view's application addresses (a null pointer among them).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/address_expression.h"
#include "core/address_space.h"
#include "core/clock.h"
#include "target/module_table.h"
#include "target/process_api.h"

namespace kova::target {

class AddressResolver {
  public:
    // The clock paces how often a module name that is not found makes the
    // resolver read the target's modules again.
    explicit AddressResolver(ProcessApi& api, const Clock& clock = SteadyClock());

    // Resolves every expression in the process opened as `process`; out[k]
    // (out holds as many as expressions) is where expression k points, or
    // none. The modules are read at the first use, again at once when one
    // the expressions name is no longer mapped where it was found (a region
    // query a module tells), and again when a name is not found among them,
    // at most once a second.
    void Resolve(HANDLE process, const AddressSpace& view,
                 std::span<const AddressExpression* const> expressions,
                 std::span<std::optional<Address>> out);

    // The modules as last read; reads them first when none were, or when
    // they were read in another view.
    const ModuleTable& Modules(HANDLE process, const AddressSpace& view);

    // Another process: the modules read are forgotten.
    void Forget();

  private:
    void ReadModules(HANDLE process, const AddressSpace& view);
    // Whether every module the expressions name and the table holds is
    // still mapped where the table found it.
    bool NamedStillMapped(HANDLE process, std::span<const AddressExpression* const> expressions);
    // Where each expression's base and offset lead; gives whether a module
    // was not found.
    bool Bases(const AddressSpace& view, std::span<const AddressExpression* const> expressions,
               std::span<std::optional<Address>> out) const;

    ProcessApi& api_;
    const Clock& clock_;
    std::optional<ModuleTable> modules_;
    // The view the modules were read in: one read in the 32-bit view lacks
    // what lies above 4 GiB.
    std::optional<AddressSpace> readIn_;
    std::optional<Clock::Time> lastRead_;
    // Reused between calls.
    std::vector<ReadPiece> pieces_;
    std::vector<std::uint8_t> bytes_, whole_;
    std::vector<std::size_t> pending_;
    std::vector<const Module*> checked_;
};

}  // namespace kova::target
