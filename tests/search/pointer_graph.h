// Random pointer graphs in a simulated target, and the chains a plain
// search finds in one: the reference the pointer scan and its rescan are
// compared with.
//
// The reference follows the rule word by word, on one thread: every aligned
// pointer-width word of the readable and writable regions and of the
// readable regions of modules, whose value lies in a readable region, is a
// pointer; going back from an address, a level takes every holder of a
// pointer to an address from maxOffset below it up to it, never one already
// on the path; a holder a module's name finds is a static base and ends the
// chain, any other is followed while levels remain.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/address_expression.h"
#include "search/pointer_scan.h"
#include "target/module_table.h"
#include "target/region_access.h"
#include "target/region_list.h"
#include "target/scoped_handle.h"
#include "tests/support/simulated_process_api.h"

namespace kova::search::test {

using target::SimulatedProcess;
using target::SimulatedProcessApi;

// The chains as the text of their expressions, sorted: two searches agree
// when these are equal.
using ChainTexts = std::vector<std::string>;

inline ChainTexts TextsOf(const std::vector<AddressExpression>& chains, const AddressSpace& space) {
    ChainTexts texts;
    for (const AddressExpression& chain : chains) {
        texts.push_back(FormatAddressExpression(chain, space));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Addresses whose words the reference leaves out, as a scan that could not
// read them does.
struct Unread {
    Address start = 0;
    Address end = 0;
};

class ReferenceSearch {
  public:
    ReferenceSearch(SimulatedProcessApi& api, ProcessId pid, const AddressSpace& space,
                    std::optional<Unread> unread = std::nullopt)
        : space_(space) {
        const target::ScopedHandle process =
            target::OpenTarget(api, target::kAccessRead, pid, space);
        modules_ = target::ModuleTable::Read(api, process.get(), space);
        std::vector<std::pair<Address, Address>> readable;
        std::vector<std::pair<Address, Address>> holders;
        target::WalkRegions(
            api, process.get(), space,
            [&](Address start, Address end, const target::RegionInfo& info) {
                if (!target::IsReadable(info)) {
                    return;
                }
                readable.emplace_back(start, end);
                if (target::IsReadableAndWritable(info) || modules_.Holding(start) != nullptr) {
                    holders.emplace_back(start, end);
                }
            });
        const std::uint32_t width = space.PointerBytes();
        for (const auto& [start, end] : holders) {
            for (Address at = start; at + width <= end; at += width) {
                if (unread && at >= unread->start && at < unread->end) {
                    continue;
                }
                std::uint8_t bytes[8] = {};
                if (api.ReadProcessMemory(process.get(), at, std::span(bytes, width)) != width) {
                    continue;
                }
                Address value = 0;
                std::memcpy(&value, bytes, width);
                for (const auto& [first, last] : readable) {
                    if (value >= first && value < last) {
                        pointers_.push_back({at, value});
                        break;
                    }
                }
            }
        }
    }

    // The chains, unless the search visits more than `visits` holders.
    std::optional<ChainTexts> Chains(const PointerScanRequest& request,
                                     std::size_t visits = 2'000'000) {
        request_ = request;
        found_.clear();
        path_ = {request.target};
        offsets_.clear();
        visitsLeft_ = visits;
        Back(request.target, request.depth);
        if (visitsLeft_ == 0) {
            return std::nullopt;
        }
        std::sort(found_.begin(), found_.end());
        return found_;
    }

    std::size_t PointerCount() const { return pointers_.size(); }

  private:
    struct Pointer {
        Address holder;
        Address value;
    };

    void Back(Address address, unsigned remaining) {
        for (const Pointer& p : pointers_) {
            if (visitsLeft_ == 0) {
                return;
            }
            if (p.value > address || address - p.value > request_.maxOffset ||
                std::find(path_.begin(), path_.end(), p.holder) != path_.end()) {
                continue;
            }
            --visitsLeft_;
            offsets_.push_back(static_cast<std::uint32_t>(address - p.value));
            if (const auto base = target::ModuleRelative(modules_, p.holder)) {
                AddressExpression chain = *base;
                for (auto o = offsets_.rbegin(); o != offsets_.rend(); ++o) {
                    chain.levels.push_back(*o);
                }
                found_.push_back(FormatAddressExpression(chain, space_));
            } else if (remaining > 1) {
                path_.push_back(p.holder);
                Back(p.holder, remaining - 1);
                path_.pop_back();
            }
            offsets_.pop_back();
        }
    }

    AddressSpace space_;
    target::ModuleTable modules_;
    std::vector<Pointer> pointers_;
    PointerScanRequest request_;
    std::vector<Address> path_;
    std::vector<std::uint32_t> offsets_;
    ChainTexts found_;
    std::size_t visitsLeft_ = 0;
};

// A target of a few modules and heaps with pointers between them at random.
class RandomGraph {
  public:
    struct Place {
        Address start;
        Address end;
        bool holds;  // its words are pointers the scan reads
    };

    RandomGraph(SimulatedProcessApi& api, ProcessId pid, ViewWidth width, std::uint32_t seed)
        : random_(seed),
          process_(api.AddProcess(pid, "graph")),
          width_(width == ViewWidth::Bits32 ? 4 : 8) {
        const bool wide = width == ViewWidth::Bits64;
        const Address low = wide ? 0x555555550000 : 0x00400000;
        const Address high = wide ? 0x7F0000000000 : 0x30000000;
        // A program: its image read-only, its data, and its zeroed data
        // right after, which belongs to it too.
        AddModuleRegion(low, 1, target::PAGE_READONLY, "/opt/game/game");
        AddModuleRegion(low + 0x1000, 2, target::PAGE_READWRITE, "/opt/game/game");
        AddRegion(low + 0x3000, 1 + Below(2), target::PAGE_READWRITE, true);
        // A library whose name a second file shares: only the lower one is
        // named, the other's words are followed as any.
        AddModuleRegion(low + 0x100000, 1 + Below(2), target::PAGE_READWRITE, "/lib/libgame.so");
        AddModuleRegion(high + 0x200000, 1, target::PAGE_READWRITE, "/other/libgame.so");
        // A read-only file: its words are static bases too.
        AddModuleRegion(high + 0x400000, 1, target::PAGE_READONLY, "/lib/table.bin");
        // Heaps, a read-only anonymous page that pointers may point into
        // but that holds none, and one no pointer can reach.
        for (Address k = 0; k < 3; ++k) {
            AddRegion(high + 0x10000000 + k * 0x100000, 1 + Below(3), target::PAGE_READWRITE, true);
        }
        AddRegion(high + 0x20000000, 1, target::PAGE_READONLY, false);
        process_.AddRegion(high + 0x30000000, 0x1000, target::PAGE_NOACCESS);
        if (wide) {
            // Memory below 4 GiB, which 8-byte pointers reach as well.
            AddRegion(0x10000000, 1, target::PAGE_READWRITE, true);
        }
    }

    std::uint64_t Below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
    }

    // pointers pointers, each to a holder of another (or the target) less
    // an offset up to maxOffset + 1, some copies of another's value, with
    // random words around them.
    void Wire(Address target, std::size_t pointers, std::uint32_t maxOffset) {
        for (const Place& place : places_) {
            for (Address at = place.start; at < place.end; at += width_) {
                if (Below(64) == 0) {
                    // A word that may or may not point anywhere.
                    Put(at, Below(2) == 0 ? Below(Address{1} << (8 * width_ - 1))
                                          : RandomAddress() + Below(64));
                }
            }
        }
        std::vector<Address> holders;
        for (std::size_t k = 0; k < pointers; ++k) {
            holders.push_back(RandomHolder());
        }
        std::vector<Address> values;
        for (const Address holder : holders) {
            const Address to = Below(4) == 0 ? target : holders[Below(holders.size())];
            Address offset = 0;
            switch (Below(5)) {
                case 0:
                    offset = 0;
                    break;
                case 1:
                    offset = maxOffset;
                    break;
                case 2:
                    offset = maxOffset + 1;  // just out of reach
                    break;
                default:
                    offset = Below(maxOffset + 1);
            }
            Address value = to >= offset ? to - offset : to;
            if (!values.empty() && Below(6) == 0) {
                value = values[Below(values.size())];  // the same value twice
            }
            values.push_back(value);
            Put(holder, value);
        }
    }

    // A word of a place whose words are pointers.
    Address RandomHolder() {
        std::vector<const Place*> holding;
        for (const Place& place : places_) {
            if (place.holds) {
                holding.push_back(&place);
            }
        }
        const Place& place = *holding[Below(holding.size())];
        return place.start + Below((place.end - place.start) / width_) * width_;
    }

    Address RandomAddress() {
        const Place& place = places_[Below(places_.size())];
        return place.start + Below(place.end - place.start);
    }

    const std::vector<Place>& Places() const { return places_; }
    SimulatedProcess& Process() { return process_; }

    void Put(Address at, Address value) {
        std::uint8_t bytes[8];
        std::memcpy(bytes, &value, 8);
        process_.Poke(at, std::span(bytes, width_));
    }

  private:
    void AddModuleRegion(Address base, Address pages, std::uint32_t protect,
                         const std::string& path) {
        AddRegion(base, pages, protect, true);
        process_.NameRegion(base, path);
    }
    void AddRegion(Address base, Address pages, std::uint32_t protect, bool holds) {
        process_.AddRegion(base, static_cast<std::uint32_t>(pages * 0x1000), protect);
        places_.push_back({base, base + pages * 0x1000, holds});
    }

    std::mt19937_64 random_;
    SimulatedProcess& process_;
    std::uint32_t width_;
    std::vector<Place> places_;
};

}  // namespace kova::search::test
