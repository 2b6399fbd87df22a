#include "target/module_table.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <utility>

#include "target/region_list.h"

namespace kova::target {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The extensions of Windows images, whose names Windows matches without case.
constexpr std::array<std::string_view, 9> kImageExtensions = {
    ".exe", ".dll", ".sys", ".drv", ".ocx", ".cpl", ".scr", ".acm", ".ax"};

// ASCII only: the locale must not change which module a name finds.
char Folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFolded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Folded(x) == Folded(y);
           });
}

bool LessFolded(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(Folded(x)) < static_cast<unsigned char>(Folded(y));
    });
}

bool IsWindowsImage(std::string_view name) {
    return std::any_of(
        kImageExtensions.begin(), kImageExtensions.end(), [name](std::string_view extension) {
            return name.size() >= extension.size() &&
                   EqualFolded(name.substr(name.size() - extension.size()), extension);
        });
}

// The file a region's name stands for: maps gives a file as its absolute
// path, and anything else ("[heap]", "[vdso]", "anon_inode:...") not so.
// A file removed since it was mapped keeps its mappings under its old path.
std::string_view FilePath(std::string_view name) {
    if (name.ends_with(kDeleted)) {
        name.remove_suffix(kDeleted.size());
    }
    return name.starts_with('/') ? name : std::string_view{};
}

std::string_view LastPart(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

ModuleTable::ModuleTable(std::vector<Module> modules) : modules_(std::move(modules)) {
    std::stable_sort(modules_.begin(), modules_.end(),
                     [](const Module& a, const Module& b) { return a.base < b.base; });
    // Both indices are stable over modules_, so among equal names the
    // lowest base comes first.
    for (std::size_t k = 0; k < modules_.size(); ++k) {
        byName_.push_back(k);
        if (IsWindowsImage(modules_[k].name)) {
            byFoldedName_.push_back(k);
        }
        for (const AddressRange& range : modules_[k].ranges) {
            spans_.push_back({range, k});
        }
    }
    std::stable_sort(byName_.begin(), byName_.end(), [this](std::size_t a, std::size_t b) {
        return modules_[a].name < modules_[b].name;
    });
    std::stable_sort(byFoldedName_.begin(), byFoldedName_.end(),
                     [this](std::size_t a, std::size_t b) {
                         return LessFolded(modules_[a].name, modules_[b].name);
                     });
    std::sort(spans_.begin(), spans_.end(),
              [](const Span& a, const Span& b) { return a.range.first < b.range.first; });
}

ModuleTable ModuleTable::Read(ProcessApi& api, HANDLE process, const AddressSpace& space) {
    std::vector<Module> modules;
    std::map<std::string, std::size_t, std::less<>> byPath;
    // The anonymous mapping that followed each module's mapping most lately.
    std::vector<std::optional<AddressRange>> tails;
    // The module of the last region walked, when it was a file's, and where
    // that region ends.
    std::optional<std::size_t> previous;
    Address previousEnd = 0;
    // The module whose file mapping the anonymous ones walked since follow
    // without a gap, and those mappings: where the file is mapped again
    // right after them, they lie inside its image, as the sections of a
    // Windows program that Wine loads into anonymous memory do.
    std::optional<std::size_t> opened;
    std::vector<AddressRange> inside;

    WalkRegions(api, process, space, [&](Address address, Address end, const RegionInfo& info) {
        const AddressRange range{address, end - 1};
        const std::string_view path = FilePath(info.Name);
        const bool follows = address == previousEnd;
        std::optional<std::size_t> current;
        // Inaccessible regions count: the gaps between a library's segments
        // are mapped PROT_NONE.
        if (info.State == MEM_COMMIT && !path.empty() && !LastPart(path).empty()) {
            auto found = byPath.find(path);
            if (found == byPath.end()) {
                found = byPath.emplace(std::string(path), modules.size()).first;
                modules.push_back({std::string(LastPart(path)), std::string(path), address, {}});
                tails.emplace_back();
            }
            std::vector<AddressRange>& ranges = modules[found->second].ranges;
            if (follows && opened == found->second) {
                ranges.insert(ranges.end(), inside.begin(), inside.end());
            }
            ranges.push_back(range);
            current = found->second;
            opened = current;
            inside.clear();
        } else if (info.State == MEM_COMMIT && info.Name.empty() && follows && opened) {
            if (previous) {
                tails[*previous] = range;
            }
            inside.push_back(range);
        } else {
            opened.reset();
            inside.clear();
        }
        previous = current;
        previousEnd = end;
    });

    // Only the mapping right after a file's last one holds its zeroed data;
    // one after an earlier mapping of the same file lies inside the module.
    for (std::size_t k = 0; k < modules.size(); ++k) {
        if (tails[k] && tails[k]->first == modules[k].ranges.back().last + 1) {
            modules[k].ranges.push_back(*tails[k]);
        }
    }
    return ModuleTable(std::move(modules));
}

const Module* ModuleTable::Find(std::string_view name) const {
    const auto exact = std::lower_bound(
        byName_.begin(), byName_.end(), name,
        [this](std::size_t k, std::string_view wanted) { return modules_[k].name < wanted; });
    if (exact != byName_.end() && modules_[*exact].name == name) {
        return &modules_[*exact];
    }
    if (!IsWindowsImage(name)) {
        return nullptr;
    }
    const auto folded = std::lower_bound(byFoldedName_.begin(), byFoldedName_.end(), name,
                                         [this](std::size_t k, std::string_view wanted) {
                                             return LessFolded(modules_[k].name, wanted);
                                         });
    if (folded != byFoldedName_.end() && EqualFolded(modules_[*folded].name, name)) {
        return &modules_[*folded];
    }
    return nullptr;
}

const Module* ModuleTable::Holding(Address address) const {
    const auto after =
        std::upper_bound(spans_.begin(), spans_.end(), address,
                         [](Address a, const Span& span) { return a < span.range.first; });
    if (after == spans_.begin()) {
        return nullptr;
    }
    const Span& span = *std::prev(after);
    return address <= span.range.last ? &modules_[span.module] : nullptr;
}

bool StillMapped(ProcessApi& api, HANDLE process, const Module& module) {
    const std::optional<RegionInfo> info = api.VirtualQueryEx(process, module.base);
    return info && info->State == MEM_COMMIT && FilePath(info->Name) == module.path;
}

std::optional<AddressExpression> ModuleRelative(const ModuleTable& modules, Address address) {
    const Module* module = modules.Holding(address);
    if (module == nullptr || !QuoteModuleName(module->name) ||
        modules.Find(module->name) != module) {
        return std::nullopt;
    }
    AddressExpression expression;
    expression.module = module->name;
    expression.offset = static_cast<std::int64_t>(address - module->base);
    return expression;
}

}  // namespace kova::target
