#include "target/address_resolver.h"

#include <algorithm>
#include <chrono>

namespace kova::target {

namespace {

// How long a name that is not found waits before the modules are read
// again: a library loaded later appears, without a walk of thousands of
// regions at every refresh while it is missing.
constexpr auto kRereadInterval = std::chrono::seconds(1);

Address LittleEndian(std::span<const std::uint8_t> bytes) {
    Address value = 0;
    for (std::size_t k = bytes.size(); k > 0; --k) {
        value = (value << 8) | bytes[k - 1];
    }
    return value;
}

}  // namespace

AddressResolver::AddressResolver(ProcessApi& api, const Clock& clock) : api_(api), clock_(clock) {}

void AddressResolver::ReadModules(HANDLE process, const AddressSpace& view) {
    modules_ = ModuleTable::Read(api_, process, view);
    readIn_ = view;
    lastRead_ = clock_.Now();
}

const ModuleTable& AddressResolver::Modules(HANDLE process, const AddressSpace& view) {
    if (!modules_ || readIn_ != view) {
        ReadModules(process, view);
    }
    return *modules_;
}

bool AddressResolver::NamedStillMapped(HANDLE process,
                                       std::span<const AddressExpression* const> expressions) {
    checked_.clear();
    for (const AddressExpression* expression : expressions) {
        const Module* module =
            expression->module.empty() ? nullptr : modules_->Find(expression->module);
        if (module == nullptr ||
            std::find(checked_.begin(), checked_.end(), module) != checked_.end()) {
            continue;
        }
        if (!StillMapped(api_, process, *module)) {
            return false;
        }
        checked_.push_back(module);
    }
    return true;
}

void AddressResolver::Forget() {
    modules_.reset();
    readIn_.reset();
    lastRead_.reset();
}

bool AddressResolver::Bases(const AddressSpace& view,
                            std::span<const AddressExpression* const> expressions,
                            std::span<std::optional<Address>> out) const {
    bool missing = false;
    for (std::size_t k = 0; k < expressions.size(); ++k) {
        const AddressExpression& expression = *expressions[k];
        std::optional<Address> base;
        if (expression.module.empty()) {
            base = expression.number;
        } else if (const Module* module = modules_->Find(expression.module)) {
            base = module->base;
        } else {
            missing = true;
        }
        out[k] =
            base && view.Names(*base)
                ? std::optional<Address>(view.Wrap(*base + static_cast<Address>(expression.offset)))
                : std::nullopt;
    }
    return missing;
}

void AddressResolver::Resolve(HANDLE process, const AddressSpace& view,
                              std::span<const AddressExpression* const> expressions,
                              std::span<std::optional<Address>> out) {
    expressions = expressions.first(std::min(expressions.size(), out.size()));
    const bool named = std::any_of(expressions.begin(), expressions.end(),
                                   [](const AddressExpression* e) { return !e->module.empty(); });
    // Numbers alone need no walk of the regions. A module the expressions
    // name is looked at where it was found, one query each: one mapped
    // again elsewhere since must not be written at its old place.
    if (named) {
        Modules(process, view);
        if (!NamedStillMapped(process, expressions)) {
            ReadModules(process, view);
        }
    }
    if (Bases(view, expressions, out) && clock_.Now() - *lastRead_ >= kRereadInterval) {
        ReadModules(process, view);
        Bases(view, expressions, out);
    }

    pending_.clear();
    for (std::size_t k = 0; k < expressions.size(); ++k) {
        if (out[k] && !expressions[k]->levels.empty()) {
            pending_.push_back(k);
        }
    }
    const std::uint32_t width = view.PointerBytes();
    for (std::size_t level = 0; !pending_.empty(); ++level) {
        pieces_.clear();
        for (const std::size_t k : pending_) {
            pieces_.push_back({*out[k], width});
        }
        bytes_.resize(pending_.size() * width);
        whole_.resize(pending_.size());
        api_.ReadScattered(process, pieces_, bytes_, whole_);

        std::size_t kept = 0;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const std::size_t k = pending_[i];
            if (whole_[i] == 0) {
                out[k].reset();
                continue;
            }
            const Address pointer =
                LittleEndian(std::span<const std::uint8_t>(bytes_).subspan(i * width, width));
            // A pointer outside the application's addresses (null, above
            // the user space) points at nothing a process can map.
            if (pointer < view.Lowest() || pointer > view.Highest()) {
                out[k].reset();
                continue;
            }
            const std::vector<std::int64_t>& levels = expressions[k]->levels;
            out[k] = view.Wrap(pointer + static_cast<Address>(levels[level]));
            if (level + 1 < levels.size()) {
                pending_[kept++] = k;
            }
        }
        pending_.resize(kept);
    }
}

}  // namespace kova::target
