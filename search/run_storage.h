// Where a number store's laid-out runs lie (run_codec.h): their headers in
// an index, their payloads one after the other in segments, each a file
// that no name reaches and, after the file's bytes, the payloads still in
// memory. Runs go to memory while all segments
// together hold at most the memory limit there, and to the file of the last
// segment beyond it; joining another storage takes its files over as they
// are, so a join of worker stores copies at most their memory.
//
// Reading is const and positioned (pread), so several threads may read at
// once while none puts or takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/address_space.h"
#include "core/file_descriptor.h"
#include "search/result_run.h"
#include "search/run_codec.h"

namespace kova::search {

// Runs this large go to the file directly once the storage has one.
inline constexpr std::uint64_t kDirectRunBytes = 64 * 1024;

class RunStorage {
  public:
    // Files are made in folder when first needed.
    RunStorage(std::filesystem::path folder, std::size_t memoryLimit);

    // Places a run after those held, whose first result is first; false,
    // with the runs held as before, when it or the runs in memory had to
    // go to a file that could not take them.
    bool Put(const EncodedRun& run, Address first, std::uint64_t count);
    // Puts later's runs after these and leaves later empty; false when the
    // memory then over the limit could not be written out (the runs are
    // held all the same, the excess in memory).
    bool Take(RunStorage&& later);
    // Writes every run in memory out to its file.
    bool WriteOutMemory();

    std::size_t RunCount() const { return runs_.size(); }
    // The first result of run index.
    Address FirstOf(std::size_t index) const { return runs_[index].first; }
    std::uint64_t Results() const { return results_; }
    std::uint64_t StoredBytes() const { return storedBytes_; }
    std::uint64_t MemoryBytes() const { return memoryBytes_; }
    std::size_t memoryLimit() const { return memoryLimit_; }

    // What run index's header says of it.
    RunShape ShapeOf(std::size_t index) const { return search::ShapeOf(runs_[index].header); }

    // Run index with values of width bytes, into run; false when a read
    // fails.
    bool Read(std::size_t index, std::size_t width, ResultRun& run) const;
    // Positions from through from + count - 1 of dense run index, as
    // DecodeDenseSlice gives them.
    bool ReadSlice(std::size_t index, std::size_t width, std::uint32_t from, std::uint32_t count,
                   DenseRun& slice) const;

  private:
    struct Segment {
        FileDescriptor file;
        std::uint64_t fileBytes = 0;
        std::vector<std::uint8_t> tail;
    };
    // A run's header, and where its payload lies: at offset in its segment,
    // whose file's bytes come first and its tail's after them. Payloads go
    // to the file whole, so each lies in one or the other.
    struct Entry {
        RunHeader header{};
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        Address first = 0;
        std::uint32_t count = 0;
        std::uint32_t segment = 0;
    };

    bool WriteOut(std::size_t segment);
    // Reads from a payload of run index.
    RunReader ReaderOf(std::size_t index) const;
    bool EnsureFile(Segment& segment);

    std::filesystem::path folder_;
    std::size_t memoryLimit_;
    std::vector<Segment> segments_;
    std::vector<Entry> runs_;
    std::uint64_t memoryBytes_ = 0;
    std::uint64_t results_ = 0;
    std::uint64_t storedBytes_ = 0;
};

}  // namespace kova::search
