// Where a number pass keeps its results: every address it kept, ascending,
// with the value each held, any count of them. A store keeps its runs in
// memory while they are small and moves them to an unlinked temporary file
// once they are not (run_storage.h), so the program's own memory does not
// grow with the count; its files go when the store does.
//
// Results come in runs (result_run.h), added in ascending address order.
// The store keeps a dense run as it came, one byte of disk per byte of it
// and a small header, unless its results take fewer bytes as a list; it
// packs sparse results, those of Add(address, value), of sparse runs and
// of such dense runs alike, into sparse runs of up to kSparseRunBytes. So
// the runs read back are the runs kept, not always the runs added; the
// results and their values are the same.
//
// Each store is used by one thread at a time, except that any number of
// threads may read one (ReadRun, First, the counts) while none adds to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/address_space.h"
#include "core/number_format.h"
#include "search/result_run.h"

namespace kova::search {

// The most bytes a sparse run the store packs takes.
inline constexpr std::size_t kSparseRunBytes = 256 * 1024;

// Where stores put their files and how much each keeps in memory first.
struct StoreSettings {
    // $TMPDIR when it is set and not empty, else /var/tmp: not /tmp, which
    // many systems keep in memory.
    std::filesystem::path folder = DefaultStoreFolder();
    // Bytes of runs a store holds in memory, the sparse run it is packing
    // included, before it moves them to its file. A sparse run packs at
    // most this many bytes (and at most kSparseRunBytes, and at least one
    // result); a dense run larger than this goes to the file directly.
    std::size_t memoryLimit = 4 * 1024 * 1024;

    static std::filesystem::path DefaultStoreFolder();
};

class RunStorage;
class StoreRefiner;

class NumberStore {
  public:
    // An empty store of results of the format. It makes no file until it
    // needs one.
    NumberStore(const NumberFormat& format, const StoreSettings& settings);
    ~NumberStore();
    // A store moved from may only be destroyed or assigned to.
    NumberStore(NumberStore&&) noexcept;
    NumberStore& operator=(NumberStore&&) noexcept;

    const NumberFormat& format() const;

    // Adds a run after those held: its results lie above every result
    // held. A run that holds no result adds nothing. False, once and for
    // good, when its bytes could not be written (the disk is full, the
    // folder cannot take a file) or the run is not well formed or not
    // above the results held: the store is then no longer whole and a pass
    // gives it up. What it held before stays readable.
    bool Add(const DenseRun& run);
    bool Add(const SparseRun& run);
    bool Add(const ResultRun& run);
    // A dense run that keeps every position, as Add would take it, from
    // memory the caller holds: positions base, base + stride, ... whose
    // values lie in bytes, which holds (positions - 1) * stride + width
    // bytes. Spares the copy into a run.
    bool AddEvery(Address base, std::uint32_t stride, std::span<const std::uint8_t> bytes);
    // One result, with the format's width of value bytes, gathered with the
    // results added before it into sparse runs.
    bool Add(Address address, std::span<const std::uint8_t> value);
    // Puts later's runs after this store's own, as Add would: later's
    // results must lie above this store's, and both be of one format. Each
    // file of later becomes one of this store's as it is; runs later held
    // in memory are copied, at most its memory limit of them. later is left
    // empty, whatever the outcome; false as for Add, and when later was not
    // whole.
    bool Append(NumberStore&& later);
    // Closes the sparse run being packed, so the next result starts a new
    // one. Reading needs no call to it.
    bool Flush();
    // Flushes, then writes every run still in memory to the file: for a
    // store that is kept but no longer read often. False as for Add.
    bool MoveToFile();

    // The results held, and whether every write so far succeeded.
    std::uint64_t size() const;
    bool whole() const;
    // The bytes the runs take, in memory and in the files.
    std::uint64_t StoredBytes() const;
    // Of those, the bytes in memory.
    std::uint64_t MemoryBytes() const;

    // The runs, in order, the sparse run being packed included; a read
    // that fails gives false.
    std::size_t RunCount() const;
    bool ReadRun(std::size_t index, ResultRun& run) const;
    // The first result of run index, below RunCount().
    Address FirstOf(std::size_t index) const;

    // The first count results, ascending, with their values; fewer when a
    // read fails.
    std::vector<NumberResult> First(std::size_t count) const;

    // The results below end, with their values, in a store of settings;
    // none when a read or a write failed.
    std::optional<NumberStore> Below(Address end, const StoreSettings& settings) const;

  private:
    friend class StoreRefiner;  // reads dense runs a slice at a time
    // The runs closed so far (the sparse run being packed is not there).
    const RunStorage& storage() const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova::search
