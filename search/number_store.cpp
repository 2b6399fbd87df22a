#include "search/number_store.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <utility>

#include "search/run_codec.h"
#include "search/run_storage.h"

namespace kova::search {

namespace {

Address FirstResult(const DenseRun& run, std::size_t width) {
    Address first = 0;
    run.ForEach(width, [&](Address address, Bytes) {
        first = address;
        return false;
    });
    return first;
}

// Of a run that holds results, from its highest mark, without a walk
// through the positions below it.
Address LastResult(const DenseRun& run) {
    const std::vector<std::uint64_t>& kept = RunLayout::Kept(run);
    std::uint64_t last = run.positions() - 1;
    for (std::size_t word = kept.size(); word-- > 0;) {
        if (kept[word] != 0) {
            last = std::uint64_t{word} * 64 + 63 -
                   static_cast<std::uint64_t>(std::countl_zero(kept[word]));
            break;
        }
    }
    return run.base() + last * run.stride();
}

// The positions of a dense run below end, the rest cut off.
void CutDense(DenseRun& run, Address end, std::size_t width) {
    const auto inside = static_cast<std::uint32_t>(
        std::min<Address>(run.positions(), (end - run.base() + run.stride() - 1) / run.stride()));
    if (inside == run.positions()) {
        return;
    }
    RunLayout::Shape(run, run.base(), run.stride(), inside);
    RunLayout::Bytes(run).resize(std::size_t{inside - 1} * run.stride() + width);
    std::vector<std::uint64_t>& kept = RunLayout::Kept(run);
    if (!kept.empty()) {
        kept.resize(BitmapWords(inside));
        if (inside % 64 != 0) {
            kept.back() &= (std::uint64_t{1} << (inside % 64)) - 1;
        }
    }
}

}  // namespace

std::filesystem::path StoreSettings::DefaultStoreFolder() {
    // A privileged start has TMPDIR removed from its environment before
    // anything runs.
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/var/tmp";
}

struct NumberStore::Impl {
    Impl(const NumberFormat& numberFormat, const StoreSettings& storeSettings)
        : format(numberFormat),
          settings(storeSettings),
          width(numberFormat.Width()),
          storage(storeSettings.folder, storeSettings.memoryLimit),
          gather(width) {}

    const NumberFormat format;
    const StoreSettings settings;
    // Must stay declared before gather, whose constructor reads it: members are initialized in
    // declaration order.
    const std::size_t width;

    RunStorage storage;
    SparseGather gather;  // the sparse run being packed, after storage's
    Address last = 0;     // the highest result held, once there is one
    bool whole = true;

    // Returns false so that a failing step can mark the store and report in one statement. Nothing
    // sets whole back to true.
    bool Break() {
        whole = false;
        return false;
    }

    // Order checks ask this before they compare with last, which starts at 0; otherwise a first
    // result at address 0 would be refused.
    bool HasResults() const { return storage.Results() + gather.count() > 0; }

    // A memoryLimit of 4 MiB gives kSparseRunBytes, while a limit of 0 still gives the size of one
    // result, so packing can always advance.
    std::uint64_t GatherLimit() const {
        return std::max(std::min<std::uint64_t>(settings.memoryLimit, kSparseRunBytes),
                        SparseRunSize(1, width));
    }

    bool CloseGather() {
        if (gather.count() == 0) {
            return true;
        }
        // The gather is cleared only after Put succeeds, so on a failure its results stay counted
        // and readable.
        if (!storage.Put(gather.Encode(), gather.base(), gather.count())) {
            return Break();
        }
        gather.Clear();
        return true;
    }

    // A result above those held, of width bytes.
    bool Gather(Address address, Bytes value) {
        // Sized as if the new result were already in, so the run is closed before it would pass
        // the limit. Callers have already checked order and width.
        const bool full = SparseRunSize(gather.count() + 1, width) > GatherLimit();
        if (gather.count() > 0 && (full || !gather.Reaches(address)) && !CloseGather()) {
            return false;
        }
        // The run being packed counts against the memory limit too.
        const std::uint64_t memory =
            storage.MemoryBytes() + SparseRunSize(gather.count() + 1, width);
        // Only runs already in storage can be written out here; with none there, the gather simply
        // grows up to its own limit.
        if (storage.MemoryBytes() > 0 && memory > settings.memoryLimit &&
            !storage.WriteOutMemory()) {
            return Break();
        }
        gather.Add(address, value);
        last = address;
        return true;
    }

    bool Add(const SparseRun& run) {
        if (!whole) {
            return false;
        }
        if (!IsWellFormed(run, width)) {
            return Break();
        }
        if (run.size() == 0) {
            return true;
        }
        if (HasResults() && run.address(0) <= last) {
            return Break();
        }
        return run.ForEach(width,
                           [&](Address address, Bytes value) { return Gather(address, value); });
    }

    bool Add(const DenseRun& run) {
        if (!whole) {
            return false;
        }
        if (!IsWellFormed(run, width)) {
            return Break();
        }
        const std::uint64_t count = run.Count();
        if (count == 0) {
            return true;
        }
        const Address first = FirstResult(run, width);
        if (HasResults() && first <= last) {
            return Break();
        }
        if (SparseRunSize(count, width) < DenseRunSize(run)) {
            return run.ForEach(
                width, [&](Address address, Bytes value) { return Gather(address, value); });
        }
        if (!CloseGather()) {
            return false;
        }
        if (!storage.Put(EncodeDense(run), first, count)) {
            return Break();
        }
        last = LastResult(run);
        return true;
    }

    bool AddEvery(Address base, std::uint32_t stride, Bytes bytes) {
        if (!whole) {
            return false;
        }
        if (bytes.size() < width) {
            return true;  // holds no position
        }
        // The max only avoids a division by zero; a stride of 0 is refused just below.
        const std::uint64_t positions =
            (bytes.size() - width) / std::max<std::uint32_t>(stride, 1) + 1;
        // The bytes must end exactly with the last value. With width 4 and stride 4, 16 bytes give
        // 4 positions and pass; 18 also give 4, but 3 * 4 + 4 is not 18. The base check keeps the
        // last byte's address from wrapping.
        if (stride == 0 || positions > std::numeric_limits<std::uint32_t>::max() ||
            bytes.size() != (positions - 1) * stride + width ||
            base > std::numeric_limits<Address>::max() - (bytes.size() - 1) ||
            (HasResults() && base <= last)) {
            return Break();
        }
        if (!CloseGather()) {
            return false;
        }
        const auto count = static_cast<std::uint32_t>(positions);
        if (!storage.Put(EncodeEvery(base, stride, count, bytes), base, count)) {
            return Break();
        }
        last = base + (positions - 1) * stride;
        return true;
    }

    bool Add(Address address, Bytes value) {
        if (!whole) {
            return false;
        }
        // The value's last byte, at address + width - 1, must still be a valid address.
        if (value.size() != width || address > std::numeric_limits<Address>::max() - (width - 1) ||
            (HasResults() && address <= last)) {
            return Break();
        }
        return Gather(address, value);
    }

    bool Append(Impl& later) {
        if (!whole) {
            return false;
        }
        // Closing both gathers puts every result into the two storages, so whole runs can be taken
        // over in order.
        if (!later.whole || later.format != format || !CloseGather() || !later.CloseGather()) {
            return Break();
        }
        if (later.storage.RunCount() == 0) {
            return true;
        }
        if (HasResults() && later.storage.FirstOf(0) <= last) {
            return Break();
        }
        // Read before later's storage is moved away; both stores ascend, so later's highest result
        // is now the highest here.
        last = later.last;
        return storage.Take(std::move(later.storage)) || Break();
    }

    bool ReadRun(std::size_t index, ResultRun& run) const {
        if (index == storage.RunCount() && gather.count() > 0) {
            if (!std::holds_alternative<SparseRun>(run)) {
                run.emplace<SparseRun>();
            }
            gather.CopyTo(std::get<SparseRun>(run));
            return true;
        }
        return storage.Read(index, width, run);
    }
};

NumberStore::NumberStore(const NumberFormat& format, const StoreSettings& settings)
    : impl_(std::make_unique<Impl>(format, settings)) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
NumberStore::~NumberStore() = default;
NumberStore::NumberStore(NumberStore&&) noexcept = default;
NumberStore& NumberStore::operator=(NumberStore&&) noexcept = default;

const NumberFormat& NumberStore::format() const {
    return impl_->format;
}

bool NumberStore::Add(const DenseRun& run) {
    return impl_->Add(run);
}

bool NumberStore::Add(const SparseRun& run) {
    return impl_->Add(run);
}

bool NumberStore::Add(const ResultRun& run) {
    return std::visit([&](const auto& form) { return impl_->Add(form); }, run);
}

bool NumberStore::AddEvery(Address base, std::uint32_t stride,
                           std::span<const std::uint8_t> bytes) {
    return impl_->AddEvery(base, stride, bytes);
}

bool NumberStore::Add(Address address, std::span<const std::uint8_t> value) {
    return impl_->Add(address, value);
}

bool NumberStore::Append(NumberStore&& later) {
    // A store's results cannot lie above themselves, so this counts as an order failure.
    if (&later == this) {
        return impl_->Break();
    }
    const std::unique_ptr<Impl> spent = std::move(later.impl_);
    // Gives later a fresh, empty Impl before the append is tried, so it stays usable whether or
    // not that succeeds.
    later.impl_ = std::make_unique<Impl>(spent->format, spent->settings);
    return impl_->Append(*spent);
}

bool NumberStore::Flush() {
    return impl_->whole && impl_->CloseGather();
}

bool NumberStore::MoveToFile() {
    if (!Flush() || !impl_->storage.WriteOutMemory()) {
        return impl_->Break();
    }
    return true;
}

std::uint64_t NumberStore::MemoryBytes() const {
    return impl_->storage.MemoryBytes() + impl_->gather.StoredBytes();
}

std::uint64_t NumberStore::size() const {
    return impl_->storage.Results() + impl_->gather.count();
}

bool NumberStore::whole() const {
    return impl_->whole;
}

std::uint64_t NumberStore::StoredBytes() const {
    return impl_->storage.StoredBytes() + impl_->gather.StoredBytes();
}

std::size_t NumberStore::RunCount() const {
    return impl_->storage.RunCount() + (impl_->gather.count() > 0 ? 1 : 0);
}

bool NumberStore::ReadRun(std::size_t index, ResultRun& run) const {
    return impl_->ReadRun(index, run);
}

const RunStorage& NumberStore::storage() const {
    return impl_->storage;
}

Address NumberStore::FirstOf(std::size_t index) const {
    return index < impl_->storage.RunCount() ? impl_->storage.FirstOf(index) : impl_->gather.base();
}

std::vector<NumberResult> NumberStore::First(std::size_t count) const {
    std::vector<NumberResult> first;
    ResultRun run;
    for (std::size_t index = 0; index < RunCount() && first.size() < count; ++index) {
        if (!ReadRun(index, run)) {
            break;
        }
        ForEachResult(run, impl_->width, [&](Address address, Bytes value) {
            // The loop enters a run only while there is room, so adding before the size test never
            // exceeds count.
            first.push_back({address, LoadNumber(impl_->format, value)});
            return first.size() < count;
        });
    }
    return first;
}

std::optional<NumberStore> NumberStore::Below(Address end, const StoreSettings& settings) const {
    NumberStore below(impl_->format, settings);
    const std::size_t width = impl_->width;
    ResultRun run;
    for (std::size_t i = 0; i < RunCount() && FirstOf(i) < end; ++i) {
        if (!ReadRun(i, run)) {
            return std::nullopt;
        }
        if (auto* dense = std::get_if<DenseRun>(&run)) {
            CutDense(*dense, end, width);
            below.Add(*dense);
            continue;
        }
        std::get<SparseRun>(run).ForEach(width, [&](Address address, Bytes value) {
            return address < end && below.Add(address, value);
        });
    }
    if (!below.Flush() || !below.whole()) {
        return std::nullopt;
    }
    return below;
}

}  // namespace kova::search
