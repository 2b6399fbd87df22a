#include "search/pointer_map.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "search/pointer_workers.h"
#include "target/region_access.h"
#include "target/region_list.h"

namespace kova::search {

namespace {

static_assert(std::endian::native == std::endian::little, "words are read as the target's");

// A worker's entries of one bucket gather in chunks of this many, each
// mapped on its own, so that none is copied as the list grows; once sorted
// into the map, a chunk's pages move to where the map needs pages next.
constexpr std::size_t kChunkEntries = 16 * 1024;
// The buckets the entries are split into while they are read, by the
// value's place among the readable bytes: enough to keep every worker busy
// sorting, few enough that each worker's open chunks (one page of each
// touched at most beyond its entries) stay small beside the map.
constexpr std::size_t kMostBuckets = 256;
// The shares of the words the workers take one at a time, in reads.
constexpr std::uint64_t kReadsPerUnit = 16;
// A bucket sorts by this many of its values' leading bits at most, in one
// counting pass in the caches; the few entries of each digit then go to an
// insertion sort.
constexpr unsigned kMostDigitBits = 16;
constexpr std::size_t kInsertionEntries = 32;
// Moving pages takes the lock of the whole address space, which every
// other worker's page faults then wait for, while faults go on side by
// side: a few workers sort faster on the chunks' pages, more on fresh ones.
constexpr unsigned kMostReusingWorkers = 2;
// Each move may leave the map a mapping more, and a process has a bound on
// them: a sorter stops moving pages after this many moves.
constexpr std::size_t kMostMoves = 4096;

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

// Below this many bytes a worker, memory goes back on the calling thread.
constexpr std::size_t kLeastGivenBackOnWorkers = std::size_t{8} << 20;

// Unmaps memory, its pages first given back on workers threads side by
// side: one thread takes tens of milliseconds to free the pages of a map of
// hundreds of MiB, while freeing pages needs the address space's lock only
// shared. Where no thread can be started, the unmap frees them all.
void UnmapOnWorkers(void* at, std::size_t bytes, unsigned workers) {
    if (at == nullptr) {
        return;
    }
    const std::size_t pages = bytes / kPageSize;
    workers =
        static_cast<unsigned>(std::min<std::size_t>(workers, bytes / kLeastGivenBackOnWorkers));
    if (workers > 1) {
        try {
            RunWorkers(
                workers,
                [&](unsigned k) {
                    const std::size_t first = pages * k / workers;
                    const std::size_t last = pages * (k + 1) / workers;
                    ::madvise(static_cast<std::uint8_t*>(at) + first * kPageSize,
                              (last - first) * kPageSize, MADV_DONTNEED);
                },
                [] {});
        } catch (...) {
            // The unmap below gives the pages back.
        }
    }
    ::munmap(at, bytes);
}

// Bits over all slots, set from several threads, with a bit of summary
// for each word of them that has any set: while few are set, as in the
// first levels of labels, a test mostly stops at the summary, which stays
// in the first-level cache.
class SlotBits {
  public:
    explicit SlotBits(std::uint64_t slots)
        : words_((slots + 63) / 64),
          summaryWords_((words_ + 63) / 64),
          bits_(static_cast<std::uint64_t*>(MapZeroed(words_ * sizeof(std::uint64_t)))),
          summary_(static_cast<std::uint64_t*>(MapZeroed(summaryWords_ * sizeof(std::uint64_t)))) {}
    ~SlotBits() {
        Unmap(bits_, words_ * sizeof(std::uint64_t));
        Unmap(summary_, summaryWords_ * sizeof(std::uint64_t));
    }
    SlotBits(const SlotBits&) = delete;
    SlotBits& operator=(const SlotBits&) = delete;

    std::uint64_t SummaryWords() const { return summaryWords_; }

    // Gives part `part` of `parts` of the bits its pages at once. The
    // levels' tests and marks touch the pages in no order, a fault each
    // (two where a test came first); all given at once, on every worker
    // side by side before the first level, they cost a fraction of that.
    void Populate(unsigned part, unsigned parts) {
#if defined(MADV_POPULATE_WRITE)
        const std::uint64_t pages = (words_ * sizeof(std::uint64_t) + kPageSize - 1) / kPageSize;
        const std::uint64_t first = pages * part / parts;
        const std::uint64_t last = pages * (part + 1) / parts;
        if (first < last) {
            ::madvise(reinterpret_cast<std::uint8_t*>(bits_) + first * kPageSize,
                      (last - first) * kPageSize, MADV_POPULATE_WRITE);
        }
#else
        (void)part;
        (void)parts;
#endif
    }

    // Sets the bits of [first, last].
    void Set(std::uint64_t first, std::uint64_t last) {
        const std::uint64_t a = first / 64;
        const std::uint64_t b = last / 64;
        const std::uint64_t headMask = ~std::uint64_t{0} << (first % 64);
        const std::uint64_t tailMask = ~std::uint64_t{0} >> (63 - last % 64);
        if (a == b) {
            Or(bits_, a, headMask & tailMask);
        } else {
            Or(bits_, a, headMask);
            for (std::uint64_t w = a + 1; w < b; ++w) {
                Or(bits_, w, ~std::uint64_t{0});
            }
            Or(bits_, b, tailMask);
        }
        for (std::uint64_t s = a / 64; s <= b / 64; ++s) {
            const std::uint64_t from = std::max(a, s * 64) % 64;
            const std::uint64_t to = std::min(b, s * 64 + 63) % 64;
            Or(summary_, s, (~std::uint64_t{0} << from) & (~std::uint64_t{0} >> (63 - to)));
        }
    }
    bool Test(std::uint64_t slot) const {
        const std::uint64_t word = slot / 64;
        return ((Load(summary_, word / 64) >> (word % 64)) & 1) != 0 &&
               ((Load(bits_, word) >> (slot % 64)) & 1) != 0;
    }
    // Moves the bits other has under summary words [first, last) into
    // these, clearing them there.
    void Take(SlotBits& other, std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t s = first; s < last; ++s) {
            std::uint64_t marked = std::exchange(other.summary_[s], 0);
            summary_[s] |= marked;
            for (; marked != 0; marked &= marked - 1) {
                const std::uint64_t w = s * 64 + static_cast<unsigned>(std::countr_zero(marked));
                bits_[w] |= std::exchange(other.bits_[w], 0);
            }
        }
    }

  private:
    static std::uint64_t Load(std::uint64_t* words, std::uint64_t word) {
        return std::atomic_ref<std::uint64_t>(words[word]).load(std::memory_order_relaxed);
    }
    static void Or(std::uint64_t* words, std::uint64_t word, std::uint64_t mask) {
        std::atomic_ref<std::uint64_t> bits(words[word]);
        if ((bits.load(std::memory_order_relaxed) & mask) != mask) {
            bits.fetch_or(mask, std::memory_order_relaxed);
        }
    }

    std::uint64_t words_;
    std::uint64_t summaryWords_;
    std::uint64_t* bits_;
    std::uint64_t* summary_;
};

// The regions a pointer may point into, merged where they touch, each with
// the readable bytes below it: a value's place among those bytes is its
// bucket, known before a word is read, so the entries are bucketed as they
// are found.
class ReadableRanges {
  public:
    static constexpr std::size_t kNone = SIZE_MAX;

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
        std::uint64_t total = 0;
        for (std::size_t r = 0; r < starts_.size(); ++r) {
            below_.push_back(total);
            total += ends_[r] - starts_[r];
        }
        while (total > 0 && ((total - 1) >> shift_) >= kMostBuckets) {
            ++shift_;
        }
        buckets_ = total == 0 ? 1 : static_cast<std::size_t>(((total - 1) >> shift_) + 1);
    }

    // Most words are no address at all: Lowest and Spread tell by one
    // comparison which may be one.
    Address Lowest() const { return lowest_; }
    Address Spread() const { return spread_; }
    std::size_t Buckets() const { return buckets_; }

    // The bucket of a value, kNone when no readable region holds it; hint
    // is the region found last, tried first, as pointers tend to point
    // into the region the one before pointed into.
    std::size_t BucketOf(Address value, std::size_t& hint) const {
        if (hint >= starts_.size() || value - starts_[hint] >= ends_[hint] - starts_[hint]) {
            const auto after = std::upper_bound(starts_.begin(), starts_.end(), value);
            if (after == starts_.begin()) {
                return kNone;
            }
            const auto r = static_cast<std::size_t>(after - starts_.begin()) - 1;
            if (value >= ends_[r]) {
                return kNone;
            }
            hint = r;
        }
        return static_cast<std::size_t>((below_[hint] + (value - starts_[hint])) >> shift_);
    }

  private:
    std::vector<Address> starts_;
    std::vector<Address> ends_;
    std::vector<std::uint64_t> below_;
    Address lowest_ = 0;
    Address spread_ = 0;
    unsigned shift_ = 0;
    std::size_t buckets_ = 1;
};

// One worker's entries of one bucket, in chunks, with the least and the
// largest value among them.
struct BucketPart {
    std::vector<PointerMap::Entry*> chunks;
    std::size_t lastFill = kChunkEntries;  // entries in the last chunk
    std::size_t count = 0;
    Address least = ~Address{0};
    Address most = 0;

    std::size_t FillOf(std::size_t chunk) const {
        return chunk + 1 == chunks.size() ? lastFill : kChunkEntries;
    }
};

// Chunks carved from one reservation of address space, which goes back in
// one call: mapping and unmapping thousands of chunks one by one takes the
// lock of the address space each time, which the other workers' page
// faults wait for. Used where the chunks' pages are not moved to the map,
// which would leave holes a later mapping might take. Empty when the
// system refused the reservation; chunks are then mapped one by one.
class ChunkArena {
  public:
    static constexpr std::size_t kChunkBytes = kChunkEntries * sizeof(PointerMap::Entry);

    explicit ChunkArena(std::size_t chunks) {
        void* at = chunks == 0 ? MAP_FAILED
                               : ::mmap(nullptr, chunks * kChunkBytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at != MAP_FAILED) {
            base_ = static_cast<std::uint8_t*>(at);
            chunks_ = chunks;
        }
    }
    ~ChunkArena() { Unmap(base_, chunks_ * kChunkBytes); }
    ChunkArena(const ChunkArena&) = delete;
    ChunkArena& operator=(const ChunkArena&) = delete;

    // A zeroed chunk, null once all are taken.
    PointerMap::Entry* Take() {
        const std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
        return c < chunks_ ? reinterpret_cast<PointerMap::Entry*>(base_ + c * kChunkBytes)
                           : nullptr;
    }
    bool Holds(const PointerMap::Entry* chunk) const {
        const auto* at = reinterpret_cast<const std::uint8_t*>(chunk);
        return base_ != nullptr && at >= base_ && at < base_ + chunks_ * kChunkBytes;
    }

  private:
    std::uint8_t* base_ = nullptr;
    std::size_t chunks_ = 0;
    std::atomic<std::size_t> next_{0};
};

void FreeChunk(PointerMap::Entry* chunk) {
    Unmap(chunk, kChunkEntries * sizeof(PointerMap::Entry));
}

// Gives a chunk's pages back but keeps its addresses: unmapping waits for
// every other thread's page faults, which the sort's writes into the map
// take all along.
void EmptyChunk(PointerMap::Entry* chunk) {
    ::madvise(chunk, kChunkEntries * sizeof(PointerMap::Entry), MADV_DONTNEED);
}

// A sorter gives its emptied chunks back this many at a time, in one call:
// each call ends with a flush of the address translations on every core
// that runs a worker: a call a chunk took about a third of the sort on
// all cores. The chunks waiting add at most this many chunks a worker
// to the peak.
constexpr std::size_t kEmptiedAtOnce = 8;

// This process, to give many chunks back in one call; -1 where the system
// cannot, and the chunks go back one by one.
class OwnProcess {
  public:
    OwnProcess() : fd_(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))) {}
    ~OwnProcess() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OwnProcess(const OwnProcess&) = delete;
    OwnProcess& operator=(const OwnProcess&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_;
};

constexpr std::size_t kChunkPages = kChunkEntries * sizeof(PointerMap::Entry) / kPageSize;
static_assert(kChunkEntries * sizeof(PointerMap::Entry) % kPageSize == 0);

// What one worker found, by bucket. Each bucket's entries wait in a line
// of their own, in the caches, until whole cache lines of them go to its
// chunk at once, past the caches: so the hundreds of buckets written at
// random cost no read of memory they are about to overwrite.
struct Found {
    static constexpr std::size_t kPending = 16;  // three cache lines of entries
    static_assert(kChunkEntries % kPending == 0);
    struct alignas(64) Pending {
        PointerMap::Entry entries[kPending];
    };

    std::vector<BucketPart> buckets;
    std::vector<Pending> pending;
    std::vector<std::uint8_t> waiting;

    Found(std::size_t count, ChunkArena& arena)
        : buckets(count), pending(count), waiting(count, 0), arena_(&arena) {}
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    Found(Found&&) noexcept = default;
    ~Found() {
        for (BucketPart& part : buckets) {
            for (PointerMap::Entry* chunk : part.chunks) {
                if (!arena_->Holds(chunk)) {
                    FreeChunk(chunk);
                }
            }
        }
    }

    void Add(std::size_t bucket, Address value, std::uint64_t slot, unsigned label) {
        PointerMap::Entry& entry = pending[bucket].entries[waiting[bucket]];
        entry.low = static_cast<std::uint32_t>(value);
        entry.high = static_cast<std::uint32_t>((value >> 32) & 0xFFFFu) | (label << 16) |
                     static_cast<std::uint32_t>((slot >> 32) << 20);
        entry.slot = static_cast<std::uint32_t>(slot);
        BucketPart& part = buckets[bucket];
        part.least = std::min(part.least, value);
        part.most = std::max(part.most, value);
        if (++waiting[bucket] == kPending) {
            Move(bucket);
        }
    }

    // Moves what still waits to the chunks; then the entries may be read
    // on any thread.
    void Close() {
        for (std::size_t b = 0; b < buckets.size(); ++b) {
            if (waiting[b] != 0) {
                Move(b);
            }
        }
#if defined(__SSE2__)
        _mm_sfence();
#endif
    }

  private:
    ChunkArena* arena_;

    void Move(std::size_t bucket) {
        BucketPart& part = buckets[bucket];
        if (part.lastFill == kChunkEntries) {
            PointerMap::Entry* chunk = arena_->Take();
            part.chunks.push_back(chunk != nullptr
                                      ? chunk
                                      : static_cast<PointerMap::Entry*>(
                                            MapZeroed(kChunkEntries * sizeof(PointerMap::Entry))));
            part.lastFill = 0;
        }
        const std::size_t n = waiting[bucket];
        PointerMap::Entry* to = part.chunks.back() + part.lastFill;
#if defined(__SSE2__)
        if (n == kPending) {
            // A whole line of them lies on cache lines of its own: the
            // chunk is page aligned and each line starts kPending entries on.
            const auto* from = reinterpret_cast<const __m128i*>(pending[bucket].entries);
            auto* into = reinterpret_cast<__m128i*>(to);
            for (std::size_t k = 0; k < sizeof(Pending) / sizeof(__m128i); ++k) {
                _mm_stream_si128(into + k, _mm_load_si128(from + k));
            }
        } else {
            std::memcpy(to, pending[bucket].entries, n * sizeof(PointerMap::Entry));
        }
#else
        std::memcpy(to, pending[bucket].entries, n * sizeof(PointerMap::Entry));
#endif
        part.lastFill += n;
        part.count += n;
        waiting[bucket] = 0;
    }
};

// A stretch of one scanned region a worker takes at a time.
struct Unit {
    std::size_t holders;
    Address start;
    Address end;
};

// Which of n words (at most 64) lie within the bounds of the readable
// regions, as a mask, without a branch.
template <typename Word>
std::uint64_t WithinBounds(const std::uint8_t* at, std::size_t n, Address lowest, Address spread) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < n; ++k) {
        Word word;
        std::memcpy(&word, at + k * sizeof(Word), sizeof(Word));
        mask |= std::uint64_t{static_cast<Address>(word) - lowest < spread} << k;
    }
    return mask;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOVA_MAP_AVX2 1
// The same for 64 8-byte words, four to a comparison: most of the map's
// time went to this test, one word at a time, before. The comparison is
// signed, so both sides have their top bit flipped.
__attribute__((target("avx2"))) std::uint64_t WithinBounds64Avx2(const std::uint8_t* at,
                                                                 Address lowest, Address spread) {
    const __m256i top = _mm256_set1_epi64x(static_cast<long long>(Address{1} << 63));
    const __m256i low = _mm256_set1_epi64x(static_cast<long long>(lowest));
    const __m256i bound = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(spread)), top);
    std::uint64_t mask = 0;
    for (unsigned k = 0; k < 64; k += 4) {
        const __m256i words =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k * sizeof(std::uint64_t)));
        const __m256i past = _mm256_xor_si256(_mm256_sub_epi64(words, low), top);
        const __m256i within = _mm256_cmpgt_epi64(bound, past);
        mask |=
            std::uint64_t{static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(within)))}
            << k;
    }
    return mask;
}

bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

// The words of a read that are entries: 64 at a time, first those within
// the bounds of the readable regions; then the region of each of those.
template <typename Word>
void TakeWords(const std::uint8_t* bytes, std::size_t count, std::uint64_t slot, unsigned label,
               const ReadableRanges& readable, std::size_t& hint, Found& found) {
    const Address lowest = readable.Lowest();
    const Address spread = readable.Spread();
    for (std::size_t first = 0; first < count; first += 64) {
        const std::uint8_t* const at = bytes + first * sizeof(Word);
        const std::size_t n = std::min<std::size_t>(64, count - first);
        std::uint64_t mask = 0;
#if defined(KOVA_MAP_AVX2)
        if (sizeof(Word) == 8 && n == 64 && HasAvx2()) {
            mask = WithinBounds64Avx2(at, lowest, spread);
        } else {
            mask = WithinBounds<Word>(at, n, lowest, spread);
        }
#else
        mask = WithinBounds<Word>(at, n, lowest, spread);
#endif
        for (; mask != 0; mask &= mask - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(mask));
            Word word;
            std::memcpy(&word, at + k * sizeof(Word), sizeof(Word));
            const std::size_t bucket = readable.BucketOf(word, hint);
            if (bucket != ReadableRanges::kNone) {
                found.Add(bucket, word, slot + first + k, label);
            }
        }
    }
}

bool ValueBefore(const PointerMap::Entry& a, const PointerMap::Entry& b) {
    return a.Value() < b.Value();
}

void InsertionSort(std::span<PointerMap::Entry> entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const PointerMap::Entry entry = entries[i];
        const Address value = entry.Value();
        std::size_t j = i;
        for (; j > 0 && entries[j - 1].Value() > value; --j) {
            entries[j] = entries[j - 1];
        }
        entries[j] = entry;
    }
}

// Sorts entries by value: a radix sort of 11 bits a pass over the values
// less the least, in as many passes as their spread needs; a few entries
// go to a plain sort.
void RadixSort(std::span<PointerMap::Entry> entries, std::vector<PointerMap::Entry>& scratch) {
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    if (entries.size() < 256) {
        std::sort(entries.begin(), entries.end(), ValueBefore);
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

// A worker's tools for sorting buckets, kept from one bucket to the next.
struct BucketSorter {
    std::vector<std::uint32_t> count;
    std::vector<PointerMap::Entry> scratch;

    // Pages of the chunks already moved, mapped and holding memory, that
    // become the map's pages where the next bucket goes: moving a page
    // costs a fraction of giving one back and faulting a zeroed one in.
    struct Pages {
        std::uint8_t* at = nullptr;
        std::size_t count = 0;
    };
    std::vector<Pages> spare;
    // The chunks' pages that were never touched, unmapped at the end.
    std::vector<Pages> untouched;

    // reuse: whether the chunks' pages become the map's (Reuse) or are
    // given back as emptied, their addresses unmapped with the rest.
    // self: this process's descriptor, to give emptied chunks back
    // several at once (-1: one by one).
    BucketSorter(bool reuse, int self) : reuse_(reuse), self_(self) {}
    BucketSorter(const BucketSorter&) = delete;
    BucketSorter& operator=(const BucketSorter&) = delete;
    ~BucketSorter() {
        GiveBackEmptied();
        for (const Pages& pages : spare) {
            Unmap(pages.at, pages.count * kPageSize);
        }
        for (const Pages& pages : untouched) {
            Unmap(pages.at, pages.count * kPageSize);
        }
    }

    // Takes a chunk whose fill entries were moved out: the pages they took
    // become spare.
    void Keep(PointerMap::Entry* chunk, std::size_t fill) {
        auto* at = reinterpret_cast<std::uint8_t*>(chunk);
        const std::size_t touched =
            std::min(kChunkPages, (fill * sizeof(PointerMap::Entry) + kPageSize - 1) / kPageSize);
        if (touched > 0) {
            spare.push_back({at, touched});
        }
        if (touched < kChunkPages) {
            untouched.push_back({at + touched * kPageSize, kChunkPages - touched});
        }
    }

    // Moves spare pages to the whole pages of out: those it shares with a
    // neighbouring bucket, which another worker may be writing, stay.
    void Reuse(std::span<PointerMap::Entry> out) {
        auto next = (reinterpret_cast<std::uintptr_t>(out.data()) + kPageSize - 1) &
                    ~std::uintptr_t{kPageSize - 1};
        const auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.size()) &
                         ~std::uintptr_t{kPageSize - 1};
        while (reuse_ && moves_ < kMostMoves && next < end && !spare.empty()) {
            Pages& pages = spare.back();
            const std::size_t n = std::min<std::size_t>(pages.count, (end - next) / kPageSize);
            std::uint8_t* const from = pages.at + (pages.count - n) * kPageSize;
            if (::mremap(from, n * kPageSize, n * kPageSize, MREMAP_MAYMOVE | MREMAP_FIXED,
                         reinterpret_cast<void*>(next)) == MAP_FAILED) {
                return;  // the rest are faulted in; the spare are unmapped at the end
            }
            ++moves_;
            pages.count -= n;
            if (pages.count == 0) {
                spare.pop_back();
            }
            next += n * kPageSize;
        }
    }

    // Moves the parts of one bucket, count entries whose values lie in
    // [least, most], sorted into out, done with each chunk once moved: one
    // counting pass by the values' leading bits over the chunks, one move,
    // then the entries of each digit sorted where they lie.
    void Sort(std::span<BucketPart* const> parts, Address least, Address most,
              std::span<PointerMap::Entry> out) {
        const auto bits = static_cast<unsigned>(std::bit_width(most - least));
        // About one digit for every two entries, so that each digit holds
        // few; no more than the second-level cache holds the counts of.
        const unsigned digitBits =
            std::clamp(static_cast<unsigned>(std::bit_width(out.size())), 1u, kMostDigitBits);
        const unsigned shift = bits > digitBits ? bits - digitBits : 0;
        const std::size_t digits = static_cast<std::size_t>((most - least) >> shift) + 1;
        count.assign(digits + 1, 0);
        Reuse(out);
#if defined(MADV_POPULATE_WRITE)
        // The bucket's pages of the map at once, rather than a fault each.
        const auto first =
            reinterpret_cast<std::uintptr_t>(out.data()) & ~std::uintptr_t{kPageSize - 1};
        const auto past = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
        ::madvise(reinterpret_cast<void*>(first), past - first, MADV_POPULATE_WRITE);
#endif
        for (const BucketPart* part : parts) {
            for (std::size_t c = 0; c < part->chunks.size(); ++c) {
                const PointerMap::Entry* chunk = part->chunks[c];
                const std::size_t fill = part->FillOf(c);
                for (std::size_t i = 0; i < fill; ++i) {
                    ++count[((chunk[i].Value() - least) >> shift) + 1];
                }
            }
        }
        std::uint32_t crowded = 0;  // the most entries of a digit
        for (std::size_t d = 1; d <= digits; ++d) {
            crowded = std::max(crowded, count[d]);
            count[d] += count[d - 1];
        }
        // count[d] is now where digit d starts; the move leaves count[d] at
        // where digit d + 1 starts.
        for (BucketPart* part : parts) {
            for (std::size_t c = 0; c < part->chunks.size(); ++c) {
                PointerMap::Entry* chunk = part->chunks[c];
                const std::size_t fill = part->FillOf(c);
                for (std::size_t i = 0; i < fill; ++i) {
                    out[count[(chunk[i].Value() - least) >> shift]++] = chunk[i];
                }
                if (reuse_) {
                    // Its pages are this sorter's now.
                    part->chunks[c] = nullptr;
                    Keep(chunk, fill);
                } else if (self_ >= 0) {
                    emptied_.push_back({chunk, kChunkEntries * sizeof(PointerMap::Entry)});
                    if (emptied_.size() == kEmptiedAtOnce) {
                        GiveBackEmptied();
                    }
                } else {
                    EmptyChunk(chunk);
                }
            }
        }
        if (shift == 0) {
            return;  // one value a digit
        }
        // Values crowded into one digit, as pointers into one page, are
        // sorted on their own; the digits lie in order, so one insertion
        // sort over the whole bucket then moves only each small digit's
        // entries, within it, without a call or a bound for each digit.
        if (crowded > kInsertionEntries) {
            std::size_t begin = 0;
            for (std::size_t d = 0; d < digits; ++d) {
                const std::size_t end = count[d];
                if (end - begin > kInsertionEntries) {
                    RadixSort(out.subspan(begin, end - begin), scratch);
                }
                begin = end;
            }
        }
        InsertionSort(out);
    }

  private:
    void GiveBackEmptied() {
        if (emptied_.empty()) {
            return;
        }
        const ssize_t done =
            ::process_madvise(self_, emptied_.data(), emptied_.size(), MADV_DONTNEED, 0);
        if (done != static_cast<ssize_t>(emptied_.size() * emptied_.front().iov_len)) {
            // A system without it: each chunk on its own (again, for those
            // already given back).
            for (const iovec& chunk : emptied_) {
                EmptyChunk(static_cast<PointerMap::Entry*>(chunk.iov_base));
            }
        }
        emptied_.clear();
    }

    bool reuse_;
    int self_;
    std::vector<iovec> emptied_;  // emptied chunks not yet given back
    std::size_t moves_ = 0;
};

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
      mappedBytes_(std::exchange(other.mappedBytes_, 0)),
      workers_(other.workers_),
      labelled_(other.labelled_) {}

PointerMap& PointerMap::operator=(PointerMap&& other) noexcept {
    if (this != &other) {
        Release();
        width_ = other.width_;
        holders_ = std::move(other.holders_);
        slots_ = other.slots_;
        entries_ = std::exchange(other.entries_, nullptr);
        count_ = std::exchange(other.count_, 0);
        mappedBytes_ = std::exchange(other.mappedBytes_, 0);
        workers_ = other.workers_;
        labelled_ = other.labelled_;
    }
    return *this;
}

void PointerMap::Release() {
    UnmapOnWorkers(entries_, mappedBytes_, workers_);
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
    workers_ = workers;
    const std::size_t buckets = readable.Buckets();
    // Enough chunks for every slot a pointer, each worker's last chunk of
    // each bucket part empty; only the address space is taken.
    const bool reuse = workers <= kMostReusingWorkers;
    ChunkArena arena(reuse ? 0 : slots_ / kChunkEntries + buckets * workers + 1);
    std::vector<Found> found;
    found.reserve(workers);
    for (unsigned k = 0; k < workers; ++k) {
        found.emplace_back(buckets, arena);
    }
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
            std::size_t hint = 0;
            Found& mine = found[k];
            for (;;) {
                const std::size_t u = nextUnit.fetch_add(1, std::memory_order_relaxed);
                if (u >= units.size() || stop.load(std::memory_order_relaxed)) {
                    break;
                }
                const Unit& unit = units[u];
                const Holders& holders = holders_[unit.holders];
                // A static holder's label is known as it is read.
                const unsigned label = holders.module != nullptr ? 0 : kFar;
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
                        TakeWords<std::uint64_t>(buffer.data(), delivered / 8, slot, label,
                                                 readable, hint, mine);
                    } else {
                        TakeWords<std::uint32_t>(buffer.data(), delivered / 4, slot, label,
                                                 readable, hint, mine);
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
            mine.Close();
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

    // Where each bucket starts in the map, and what its parts hold.
    std::vector<std::size_t> bucketStart(buckets + 1, 0);
    std::vector<Address> least(buckets, ~Address{0});
    std::vector<Address> most(buckets, 0);
    for (std::size_t b = 0; b < buckets; ++b) {
        std::size_t n = 0;
        for (const Found& f : found) {
            const BucketPart& part = f.buckets[b];
            n += part.count;
            least[b] = std::min(least[b], part.least);
            most[b] = std::max(most[b], part.most);
        }
        bucketStart[b + 1] = bucketStart[b] + n;
    }
    count_ = bucketStart[buckets];
    mappedBytes_ = count_ * sizeof(Entry);
    entries_ = static_cast<Entry*>(MapZeroed(mappedBytes_));

    // Each bucket sorted into its place, the largest first.
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return bucketStart[a + 1] - bucketStart[a] > bucketStart[b + 1] - bucketStart[b];
    });
    const OwnProcess self;
    std::atomic<std::size_t> nextBucket{0};
    RunWorkers(
        workers,
        [&](unsigned) {
            BucketSorter sorter(reuse, reuse ? -1 : self.fd());
            std::vector<BucketPart*> parts;
            for (;;) {
                const std::size_t i = nextBucket.fetch_add(1, std::memory_order_relaxed);
                if (i >= buckets || stop.load(std::memory_order_relaxed)) {
                    break;
                }
                const std::size_t b = order[i];
                if (bucketStart[b + 1] == bucketStart[b]) {
                    continue;
                }
                parts.clear();
                for (Found& f : found) {
                    parts.push_back(&f.buckets[b]);
                }
                sorter.Sort(parts, least[b], most[b],
                            std::span(entries_ + bucketStart[b], entries_ + bucketStart[b + 1]));
            }
        },
        [&] {
            if (run.watch) {
                run.watch(~Address{0});
            }
        });
    labelled_ = false;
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
    // Marks the holders the pointers of entries lead to, from each value up
    // to maxOffset past it. The entries come in value order, so the windows
    // of neighbours join into one stretch, marked once, and one cursor
    // walks the scanned regions along.
    class Marker {
      public:
        Marker(const PointerMap& map, SlotBits& bits, std::uint32_t maxOffset)
            : map_(map), bits_(bits), maxOffset_(maxOffset) {}
        ~Marker() { Flush(); }
        Marker(const Marker&) = delete;
        Marker& operator=(const Marker&) = delete;

        void Add(Address value) {
            if (open_ && value <= high_ + 1) {
                high_ = std::max(high_, value + maxOffset_);
                return;
            }
            Flush();
            low_ = value;
            high_ = value + maxOffset_;
            open_ = true;
        }

      private:
        void Flush() {
            if (!open_) {
                return;
            }
            open_ = false;
            const std::vector<Holders>& all = map_.holders_;
            while (h_ < all.size() && all[h_].end <= low_) {
                ++h_;
            }
            for (std::size_t g = h_; g < all.size() && all[g].start <= high_; ++g) {
                const Holders& holders = all[g];
                const Address from = std::max(low_, holders.start);
                const Address to = std::min(high_, holders.end - 1);
                // The words starting in [from, to].
                const std::uint64_t a = (from - holders.start + map_.width_ - 1) / map_.width_;
                const std::uint64_t b = (to - holders.start) / map_.width_;
                if (from <= to && a <= b) {
                    bits_.Set(holders.firstSlot + a, holders.firstSlot + b);
                }
            }
        }

        const PointerMap& map_;
        SlotBits& bits_;
        const std::uint32_t maxOffset_;
        bool open_ = false;
        Address low_ = 0;
        Address high_ = 0;
        std::size_t h_ = 0;
    };
    // reached: the holders within the levels labelled so far of a static
    // base; next: those one level further, marked while that level is
    // labelled. The static holders were labelled 0 as the map was read; a
    // label of an earlier call goes.
    SlotBits reached(slots_);
    SlotBits next(slots_);
    // The levels run on one set of workers, which wait for each other
    // between the steps: starting the threads of each step anew left most
    // cores idle for a part of a millisecond every step. The last to
    // arrive decides whether the levels go on.
    std::atomic<bool> labelled{false};
    enum class Step { Statics, Level, Take };
    Step arrived = Step::Statics;  // the step the workers arrive from
    unsigned level = 0;
    bool going = false;
    const auto decide = [&]() noexcept {
        switch (arrived) {
            case Step::Statics:
                going = levels > 0 && !stop.load();
                arrived = Step::Level;
                break;
            case Step::Level:
                going = labelled.exchange(false) && level + 1 < levels && !stop.load();
                arrived = Step::Take;
                break;
            case Step::Take:
                ++level;
                going = !stop.load();
                arrived = Step::Level;
                break;
        }
    };
    std::barrier stepped(static_cast<std::ptrdiff_t>(workers), decide);
    const bool wasLabelled = labelled_;
    RunWorkers(
        workers,
        [&](unsigned k) {
            const auto [first, last] = share(k);
            reached.Populate(k, workers);
            next.Populate(k, workers);
            {
                Marker marker(*this, reached, maxOffset);
                for (std::size_t i = first; i < last; ++i) {
                    if (entries_[i].Label() == 0) {
                        marker.Add(entries_[i].Value());
                    } else if (wasLabelled) {
                        entries_[i].SetLabel(kFar);
                    }
                }
            }
            // The static holders' marks are all in before a level tests.
            stepped.arrive_and_wait();
            // level and going change only while every worker waits.
            while (going) {
                const bool further = level + 1 < levels;
                {
                    Marker marker(*this, next, maxOffset);
                    bool any = false;
                    for (std::size_t i = first; i < last; ++i) {
                        if (entries_[i].Label() == kFar && reached.Test(entries_[i].Slot())) {
                            entries_[i].SetLabel(level + 1);
                            any = true;
                            if (further) {
                                marker.Add(entries_[i].Value());
                            }
                        }
                    }
                    if (any) {
                        labelled.store(true, std::memory_order_relaxed);
                    }
                }
                stepped.arrive_and_wait();  // decides going
                if (!going) {
                    break;
                }
                const std::uint64_t words = reached.SummaryWords();
                reached.Take(next, words * k / workers, words * (k + 1) / workers);
                stepped.arrive_and_wait();
            }
        },
        watch);
    labelled_ = true;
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
