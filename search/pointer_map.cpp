#include "search/pointer_map.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "search/pointer_workers.h"
#include "target/region_access.h"
#include "target/region_list.h"

namespace kova::search {

namespace {

static_assert(std::endian::native == std::endian::little, "words are read as the target's");

// A worker's entries gather in chunks of this many, each mapped on its
// own, so that none is copied as the list grows and each goes back to the
// system as soon as it has been scattered.
constexpr std::size_t kChunkEntries = 64 * 1024;
// One entry in this many is a sample for the buckets' bounds.
constexpr std::size_t kSampleEvery = 256;
// The buckets the sort splits the entries into: enough to keep every
// worker busy, each small enough for the caches.
constexpr std::size_t kMostBuckets = 256;
constexpr std::size_t kEntriesPerBucket = 4096;
// The shares of the words the workers take one at a time, in reads.
constexpr std::uint64_t kReadsPerUnit = 16;

// Memory from the system, zero, its pages given only when touched.
void* MapZeroed(std::size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return at;
}

void Unmap(void* at, std::size_t bytes) {
    if (at != nullptr) {
        ::munmap(at, bytes);
    }
}

// Bits over all slots, set from several threads.
class SlotBits {
  public:
    explicit SlotBits(std::uint64_t slots)
        : words_((slots + 63) / 64),
          bits_(static_cast<std::uint64_t*>(MapZeroed(words_ * sizeof(std::uint64_t)))) {}
    ~SlotBits() { Unmap(bits_, words_ * sizeof(std::uint64_t)); }
    SlotBits(const SlotBits&) = delete;
    SlotBits& operator=(const SlotBits&) = delete;

    // Sets the bits of [first, last].
    void Set(std::uint64_t first, std::uint64_t last) {
        const std::uint64_t a = first / 64;
        const std::uint64_t b = last / 64;
        const std::uint64_t headMask = ~std::uint64_t{0} << (first % 64);
        const std::uint64_t tailMask = ~std::uint64_t{0} >> (63 - last % 64);
        if (a == b) {
            Or(a, headMask & tailMask);
            return;
        }
        Or(a, headMask);
        for (std::uint64_t w = a + 1; w < b; ++w) {
            Or(w, ~std::uint64_t{0});
        }
        Or(b, tailMask);
    }
    bool Test(std::uint64_t slot) const {
        return ((std::atomic_ref<std::uint64_t>(bits_[slot / 64]).load(std::memory_order_relaxed) >>
                 (slot % 64)) &
                1) != 0;
    }

  private:
    void Or(std::uint64_t word, std::uint64_t mask) {
        std::atomic_ref<std::uint64_t> bits(bits_[word]);
        if ((bits.load(std::memory_order_relaxed) & mask) != mask) {
            bits.fetch_or(mask, std::memory_order_relaxed);
        }
    }

    std::uint64_t words_;
    std::uint64_t* bits_;
};

// The regions a pointer may point into, merged where they touch.
class ReadableRanges {
  public:
    void Add(Address start, Address end) {
        if (!ends_.empty() && ends_.back() == start) {
            ends_.back() = end;
            return;
        }
        starts_.push_back(start);
        ends_.push_back(end);
    }
    void Close() {
        lowest_ = starts_.empty() ? 0 : starts_.front();
        spread_ = starts_.empty() ? 0 : ends_.back() - lowest_;
    }
    bool Holds(Address value) const {
        // Most words are no address at all: one comparison tells.
        if (value - lowest_ >= spread_) {
            return false;
        }
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), value);
        return value < ends_[static_cast<std::size_t>(after - starts_.begin()) - 1];
    }

  private:
    std::vector<Address> starts_;
    std::vector<Address> ends_;
    Address lowest_ = 0;
    Address spread_ = 0;
};

// What one worker found: its entries in chunks, and its samples.
struct Found {
    std::vector<PointerMap::Entry*> chunks;
    std::size_t lastFill = kChunkEntries;  // entries in the last chunk
    std::size_t count = 0;
    std::vector<Address> samples;

    Found() = default;
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    Found(Found&& other) noexcept
        : chunks(std::move(other.chunks)),
          lastFill(other.lastFill),
          count(other.count),
          samples(std::move(other.samples)) {
        other.chunks.clear();
    }
    ~Found() {
        for (PointerMap::Entry* chunk : chunks) {
            Free(chunk);
        }
    }

    static void Free(PointerMap::Entry* chunk) {
        Unmap(chunk, kChunkEntries * sizeof(PointerMap::Entry));
    }

    void Add(Address value, std::uint64_t slot) {
        if (lastFill == kChunkEntries) {
            chunks.push_back(static_cast<PointerMap::Entry*>(
                MapZeroed(kChunkEntries * sizeof(PointerMap::Entry))));
            lastFill = 0;
        }
        PointerMap::Entry& entry = chunks.back()[lastFill++];
        entry.low = static_cast<std::uint32_t>(value);
        entry.high = static_cast<std::uint32_t>((value >> 32) & 0xFFFFu) |
                     (PointerMap::kFar << 16) | static_cast<std::uint32_t>((slot >> 32) << 20);
        entry.slot = static_cast<std::uint32_t>(slot);
        if (count++ % kSampleEvery == 0) {
            samples.push_back(value);
        }
    }
    std::size_t FillOf(std::size_t chunk) const {
        return chunk + 1 == chunks.size() ? lastFill : kChunkEntries;
    }
};

// A stretch of one scanned region a worker takes at a time.
struct Unit {
    std::size_t holders;
    Address start;
    Address end;
};

template <typename Word>
void TakeWords(const std::uint8_t* bytes, std::size_t count, std::uint64_t slot,
               const ReadableRanges& readable, Found& found) {
    for (std::size_t k = 0; k < count; ++k) {
        Word word;
        std::memcpy(&word, bytes + k * sizeof(Word), sizeof(Word));
        if (readable.Holds(word)) {
            found.Add(word, slot + k);
        }
    }
}

// Sorts a bucket by value: a radix sort of 11 bits a pass over the values
// less the least, whose spread in a bucket is small, so two or three
// passes do; a few entries go to a plain sort.
void SortByValue(std::span<PointerMap::Entry> entries, std::vector<PointerMap::Entry>& scratch) {
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    if (entries.size() < 256) {
        std::sort(entries.begin(), entries.end(),
                  [](const PointerMap::Entry& a, const PointerMap::Entry& b) {
                      return a.Value() < b.Value();
                  });
        return;
    }
    Address least = ~Address{0};
    Address most = 0;
    for (const PointerMap::Entry& entry : entries) {
        least = std::min(least, entry.Value());
        most = std::max(most, entry.Value());
    }
    const auto bits = static_cast<unsigned>(std::bit_width(most - least));
    scratch.resize(entries.size());
    std::span<PointerMap::Entry> from = entries;
    std::span<PointerMap::Entry> to(scratch);
    std::vector<std::size_t> count(kDigits);
    for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
        std::fill(count.begin(), count.end(), 0);
        for (const PointerMap::Entry& entry : from) {
            ++count[((entry.Value() - least) >> shift) & (kDigits - 1)];
        }
        std::size_t sum = 0;
        for (std::size_t& c : count) {
            sum += std::exchange(c, sum);
        }
        for (const PointerMap::Entry& entry : from) {
            to[count[((entry.Value() - least) >> shift) & (kDigits - 1)]++] = entry;
        }
        std::swap(from, to);
    }
    if (from.data() != entries.data()) {
        std::copy(from.begin(), from.end(), entries.begin());
    }
}

}  // namespace

PointerMap::~PointerMap() {
    Release();
}

PointerMap::PointerMap(PointerMap&& other) noexcept
    : width_(other.width_),
      holders_(std::move(other.holders_)),
      slots_(other.slots_),
      entries_(std::exchange(other.entries_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      mappedBytes_(std::exchange(other.mappedBytes_, 0)) {}

PointerMap& PointerMap::operator=(PointerMap&& other) noexcept {
    if (this != &other) {
        Release();
        width_ = other.width_;
        holders_ = std::move(other.holders_);
        slots_ = other.slots_;
        entries_ = std::exchange(other.entries_, nullptr);
        count_ = std::exchange(other.count_, 0);
        mappedBytes_ = std::exchange(other.mappedBytes_, 0);
    }
    return *this;
}

void PointerMap::Release() {
    Unmap(entries_, mappedBytes_);
    entries_ = nullptr;
    count_ = 0;
    mappedBytes_ = 0;
}

bool PointerMap::Read(target::ProcessApi& api, target::HANDLE process, const AddressSpace& space,
                      const target::ModuleTable& modules, const Run& run) {
    Release();
    holders_.clear();
    width_ = space.PointerBytes();
    ReadableRanges readable;
    target::WalkRegions(
        api, process, space, [&](Address start, Address end, const target::RegionInfo& info) {
            if (!target::IsReadable(info)) {
                return;
            }
            readable.Add(start, end);
            const target::Module* module = modules.Holding(start);
            if (module == nullptr && !target::IsReadableAndWritable(info)) {
                return;
            }
            // A module's place is a static base where its name finds it
            // again; where not, its words are followed as any others.
            const bool named = module != nullptr && target::ModuleRelative(modules, start);
            holders_.push_back({start, end, slots_, named ? module : nullptr});
            slots_ += (end - start) / width_;
        });
    readable.Close();

    const std::uint64_t readSpan =
        std::max<std::uint64_t>(kPageSize, PageOf(std::max<std::uint32_t>(run.readSpan, 1)));
    std::vector<Unit> units;
    for (std::size_t h = 0; h < holders_.size(); ++h) {
        for (Address at = holders_[h].start; at < holders_[h].end;) {
            const Address end = std::min(holders_[h].end, at + readSpan * kReadsPerUnit);
            units.push_back({h, at, end});
            at = end;
        }
    }

    const unsigned workers = std::max(1u, run.workers);
    std::vector<Found> found(workers);
    std::vector<std::atomic<Address>> positions(workers);
    for (auto& position : positions) {
        position.store(0, std::memory_order_relaxed);
    }
    std::atomic<std::size_t> nextUnit{0};
    std::atomic<bool>& stop = *run.stop;
    RunWorkers(
        workers,
        [&](unsigned k) {
            std::vector<std::uint8_t> buffer(readSpan);
            Found& mine = found[k];
            for (;;) {
                const std::size_t u = nextUnit.fetch_add(1, std::memory_order_relaxed);
                if (u >= units.size() || stop.load(std::memory_order_relaxed)) {
                    break;
                }
                const Unit& unit = units[u];
                const Holders& holders = holders_[unit.holders];
                for (Address at = unit.start; at < unit.end;) {
                    if (stop.load(std::memory_order_relaxed)) {
                        break;
                    }
                    positions[k].store(at, std::memory_order_relaxed);
                    const auto asked = static_cast<std::size_t>(std::min(readSpan, unit.end - at));
                    const std::size_t delivered = std::min<std::size_t>(
                        asked, api.ReadProcessMemory(process, at, std::span(buffer).first(asked)));
                    const std::uint64_t slot = holders.firstSlot + (at - holders.start) / width_;
                    if (width_ == 8) {
                        TakeWords<std::uint64_t>(buffer.data(), delivered / 8, slot, readable,
                                                 mine);
                    } else {
                        TakeWords<std::uint32_t>(buffer.data(), delivered / 4, slot, readable,
                                                 mine);
                    }
                    if (delivered == asked) {
                        at += asked;
                        continue;
                    }
                    // Reads stop at the first page they cannot read: the
                    // rest of its region goes, as the scans skip it.
                    const Address page = PageOf(at + delivered);
                    const auto info = api.VirtualQueryEx(process, page);
                    Address next = page + kPageSize;
                    if (!info) {
                        if (space.UndescribedPageEndsScan(page)) {
                            next = unit.end;
                        }
                    } else if (page + info->RegionSize > next) {
                        next = page + info->RegionSize;
                    }
                    at = std::min(next, unit.end);
                }
            }
            positions[k].store(~Address{0}, std::memory_order_relaxed);
        },
        [&] {
            if (!run.watch) {
                return;
            }
            const std::size_t u = nextUnit.load(std::memory_order_relaxed);
            Address lowest = u < units.size() ? units[u].start : ~Address{0};
            for (const auto& position : positions) {
                lowest = std::min(lowest, position.load(std::memory_order_relaxed));
            }
            run.watch(lowest);
        });
    if (stop.load()) {
        return false;
    }

    // The buckets' bounds, from the samples.
    std::vector<Address> samples;
    std::size_t total = 0;
    for (Found& f : found) {
        samples.insert(samples.end(), f.samples.begin(), f.samples.end());
        f.samples = {};
        total += f.count;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t buckets = std::clamp<std::size_t>(total / kEntriesPerBucket, 1,
                                                        std::min(kMostBuckets, samples.size() + 1));
    // bounds[b] is the least value of bucket b + 1; the table is filled up
    // to a power of two with the largest value, so the search below takes
    // the same steps, without branches, for every value.
    std::size_t steps = 1;
    while (steps < buckets) {
        steps *= 2;
    }
    std::vector<Address> bounds(steps, ~Address{0});
    for (std::size_t b = 1; b < buckets; ++b) {
        bounds[b - 1] = samples[b * samples.size() / buckets];
    }
    samples = {};
    const auto bucketOf = [&bounds, steps](Address value) {
        std::size_t at = 0;
        for (std::size_t step = steps / 2; step > 0; step /= 2) {
            at += bounds[at + step - 1] <= value ? step : 0;
        }
        return at;
    };
    // Where each worker's entries of each bucket go.
    std::vector<std::vector<std::size_t>> at(workers, std::vector<std::size_t>(buckets, 0));
    RunWorkers(
        workers,
        [&](unsigned k) {
            for (std::size_t c = 0; c < found[k].chunks.size(); ++c) {
                const Entry* chunk = found[k].chunks[c];
                const std::size_t fill = found[k].FillOf(c);
                for (std::size_t i = 0; i < fill; ++i) {
                    ++at[k][bucketOf(chunk[i].Value())];
                }
            }
        },
        [] {});
    std::vector<std::size_t> bucketStart(buckets + 1, 0);
    {
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            bucketStart[b] = sum;
            for (unsigned k = 0; k < workers; ++k) {
                const std::size_t n = at[k][b];
                at[k][b] = sum;
                sum += n;
            }
        }
        bucketStart[buckets] = sum;
    }
    mappedBytes_ = total * sizeof(Entry);
    entries_ = static_cast<Entry*>(MapZeroed(mappedBytes_));
    count_ = total;
    RunWorkers(
        workers,
        [&](unsigned k) {
            Found& mine = found[k];
            for (std::size_t c = 0; c < mine.chunks.size(); ++c) {
                Entry* chunk = mine.chunks[c];
                const std::size_t fill = mine.FillOf(c);
                for (std::size_t i = 0; i < fill; ++i) {
                    entries_[at[k][bucketOf(chunk[i].Value())]++] = chunk[i];
                }
                Found::Free(chunk);
                mine.chunks[c] = nullptr;
            }
            mine.chunks.clear();
        },
        [] {});

    // Each bucket sorted in place, the largest first.
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return bucketStart[a + 1] - bucketStart[a] > bucketStart[b + 1] - bucketStart[b];
    });
    std::atomic<std::size_t> nextBucket{0};
    RunWorkers(
        workers,
        [&](unsigned) {
            std::vector<Entry> scratch;
            for (;;) {
                const std::size_t i = nextBucket.fetch_add(1, std::memory_order_relaxed);
                if (i >= buckets || stop.load(std::memory_order_relaxed)) {
                    break;
                }
                const std::size_t b = order[i];
                SortByValue(std::span(entries_ + bucketStart[b], entries_ + bucketStart[b + 1]),
                            scratch);
            }
        },
        [&] {
            if (run.watch) {
                run.watch(~Address{0});
            }
        });
    return !stop.load();
}

bool PointerMap::Label(unsigned levels, std::uint32_t maxOffset, const Run& run) {
    const unsigned workers = std::max(1u, run.workers);
    std::atomic<bool>& stop = *run.stop;
    const auto share = [&](unsigned k) {
        return std::pair<std::size_t, std::size_t>{count_ * k / workers,
                                                   count_ * (k + 1) / workers};
    };
    const auto watch = [&] {
        if (run.watch) {
            run.watch(~Address{0});
        }
    };
    // The static holders first.
    RunWorkers(
        workers,
        [&](unsigned k) {
            const auto [first, last] = share(k);
            for (std::size_t i = first; i < last; ++i) {
                entries_[i].SetLabel(HolderOf(entries_[i]).module != nullptr ? 0 : kFar);
            }
        },
        watch);
    SlotBits reached(slots_);
    for (unsigned level = 0; level < levels && !stop.load(); ++level) {
        // The holders the pointers of this level lead to, from their value
        // up to maxOffset past it: the entries come in value order, so one
        // cursor walks the scanned regions along.
        RunWorkers(
            workers,
            [&](unsigned k) {
                const auto [first, last] = share(k);
                std::size_t h = 0;
                for (std::size_t i = first; i < last; ++i) {
                    if (entries_[i].Label() != level) {
                        continue;
                    }
                    const Address low = entries_[i].Value();
                    const Address high = low + maxOffset;
                    while (h < holders_.size() && holders_[h].end <= low) {
                        ++h;
                    }
                    for (std::size_t g = h; g < holders_.size() && holders_[g].start <= high; ++g) {
                        const Holders& holders = holders_[g];
                        const Address from = std::max(low, holders.start);
                        const Address to = std::min(high, holders.end - 1);
                        // The words starting in [from, to].
                        const std::uint64_t a = (from - holders.start + width_ - 1) / width_;
                        const std::uint64_t b = (to - holders.start) / width_;
                        if (from <= to && a <= b) {
                            reached.Set(holders.firstSlot + a, holders.firstSlot + b);
                        }
                    }
                }
            },
            watch);
        std::atomic<bool> labelled{false};
        RunWorkers(
            workers,
            [&](unsigned k) {
                const auto [first, last] = share(k);
                bool any = false;
                for (std::size_t i = first; i < last; ++i) {
                    if (entries_[i].Label() == kFar && reached.Test(entries_[i].Slot())) {
                        entries_[i].SetLabel(level + 1);
                        any = true;
                    }
                }
                if (any) {
                    labelled.store(true, std::memory_order_relaxed);
                }
            },
            watch);
        if (!labelled.load()) {
            break;
        }
    }
    return !stop.load();
}

std::pair<std::size_t, std::size_t> PointerMap::ValuesIn(Address low, Address high) const {
    const Entry* begin = entries_;
    const Entry* end = entries_ + count_;
    const Entry* first =
        std::partition_point(begin, end, [low](const Entry& entry) { return entry.Value() < low; });
    const Entry* last = std::partition_point(
        first, end, [high](const Entry& entry) { return entry.Value() <= high; });
    return {static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin)};
}

PointerMap::Holder PointerMap::HolderOf(const Entry& entry) const {
    const std::uint64_t slot = entry.Slot();
    const auto after = std::upper_bound(
        holders_.begin(), holders_.end(), slot,
        [](std::uint64_t s, const Holders& holders) { return s < holders.firstSlot; });
    const Holders& holders = *std::prev(after);
    return {holders.start + (slot - holders.firstSlot) * width_, holders.module};
}

}  // namespace kova::search
