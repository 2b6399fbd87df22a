/*
 * Turns runs into a fixed header plus a payload of two pieces, and back. Encoding copies no
 * payload: the pieces point into the run or the gather, which must outlive them unchanged.
 * SparseGather builds a sparse run result by result as 32-bit offsets from its first address.
 * DecodeRun checks the payload size against the header before it sizes any buffer, then fetches
 * both pieces through the reader in the order they were laid out.
 */
#include "search/run_codec.h"

#include <cstring>

namespace kova::search {

namespace {

// The form is the header's first byte; kWithBitmap is a bit in the flags byte and is tested only
// for dense runs.
enum : std::uint8_t { kDense = 0, kSparse = 1 };
constexpr std::uint8_t kWithBitmap = 1;

// form, flags, two zero bytes, stride, positions or count, four zero
// bytes, base; in this machine's byte order, as the file lives no longer
// than the process.
struct Header {
    std::uint8_t form = kDense;
    std::uint8_t flags = 0;
    std::uint32_t stride = 0;
    std::uint32_t count = 0;
    Address base = 0;
};

RunHeader Pack(const Header& header) {
    // Zeroed first, so the gaps at bytes 2 to 3 and 12 to 15 are the same in every header. Fields
    // are copied one by one, which keeps the compiler's padding of Header out of the layout.
    RunHeader bytes{};
    bytes[0] = header.form;
    bytes[1] = header.flags;
    std::memcpy(&bytes[4], &header.stride, 4);
    std::memcpy(&bytes[8], &header.count, 4);
    std::memcpy(&bytes[16], &header.base, 8);
    return bytes;
}

Header Unpack(const RunHeader& bytes) {
    Header header;
    header.form = bytes[0];
    header.flags = bytes[1];
    std::memcpy(&header.stride, &bytes[4], 4);
    std::memcpy(&header.count, &bytes[8], 4);
    std::memcpy(&header.base, &bytes[16], 8);
    return header;
}

bool KeepsEvery(const ResultRun& run) {
    // A bitmap with every bit set says no more than an empty one, so it counts as none and is not
    // stored; such a run reads back with kept empty.
    return run.kept.empty() || run.Count() == run.positions;
}

Bytes AsBytes(const auto& words) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(words.data()),
                 words.size() * sizeof(words[0]));
}

MutableBytes AsMutableBytes(auto& words) {
    return MutableBytes(reinterpret_cast<std::uint8_t*>(words.data()),
                        words.size() * sizeof(words[0]));
}

// The dense fields as a sparse run has them, so a run read back compares
// equal to one made sparse from the start.
void ClearDense(ResultRun& run) {
    // Clearing the vectors keeps their capacity, so a run object read into again and again need
    // not allocate each time.
    run.form = ResultRun::Form::Sparse;
    run.base = 0;
    run.stride = 1;
    run.positions = 0;
    run.kept.clear();
    run.bytes.clear();
}

}  // namespace

EncodedRun EncodeDense(const ResultRun& run) {
    if (KeepsEvery(run)) {
        return EncodeEvery(run.base, run.stride, run.positions, run.bytes);
    }
    EncodedRun encoded;
    encoded.header = Pack({.form = kDense,
                           .flags = kWithBitmap,
                           .stride = run.stride,
                           .count = run.positions,
                           .base = run.base});
    // The bitmap comes first in the payload, and DecodeRun expects exactly BitmapWords(positions)
    // words there, which a well-formed run has.
    encoded.first = AsBytes(run.kept);
    encoded.second = run.bytes;
    return encoded;
}

EncodedRun EncodeEvery(Address base, std::uint32_t stride, std::uint32_t positions, Bytes bytes) {
    EncodedRun encoded;
    encoded.header =
        Pack({.form = kDense, .flags = 0, .stride = stride, .count = positions, .base = base});
    encoded.second = bytes;
    return encoded;
}

std::uint64_t DenseRunSize(const ResultRun& run) {
    // With width 4, stride 1 and 1000 positions the bytes take 1003 and a bitmap 16 words, so 24 +
    // 128 + 1003 = 1155. As a sparse run, 141 results take 24 + 141 * 8 = 1152 and 142 already
    // take 1160.
    const std::uint64_t bitmap = KeepsEvery(run) ? 0 : run.kept.size() * 8;
    return kRunHeaderSize + bitmap + run.bytes.size();
}

std::uint64_t SparseRunSize(std::uint64_t count, std::size_t width) {
    return kRunHeaderSize + count * (4 + width);
}

void SparseGather::Add(Address address, Bytes value) {
    // The first address becomes the base, so its own offset is 0. Clear leaves the old base in
    // place, and the next Add replaces it.
    if (offsets_.empty()) {
        base_ = address;
    }
    // The cast loses nothing only because the caller has checked Reaches. With base 0x1000,
    // address 0x1010 is stored as 16.
    offsets_.push_back(static_cast<std::uint32_t>(address - base_));
    values_.insert(values_.end(), value.begin(), value.begin() + width_);
}

void SparseGather::Clear() {
    offsets_.clear();
    values_.clear();
}

EncodedRun SparseGather::Encode() const {
    EncodedRun encoded;
    // The stride is left 0, since decoding a sparse run does not look at it.
    encoded.header = Pack({.form = kSparse,
                           .flags = 0,
                           .stride = 0,
                           .count = static_cast<std::uint32_t>(offsets_.size()),
                           .base = base_});
    encoded.first = AsBytes(offsets_);
    encoded.second = values_;
    return encoded;
}

void SparseGather::CopyTo(ResultRun& run) const {
    // Gives the same run as encoding the gather and decoding it again, without the detour through
    // bytes.
    ClearDense(run);
    run.addresses.resize(offsets_.size());
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        run.addresses[i] = base_ + offsets_[i];
    }
    run.values.assign(values_.begin(), values_.end());
}

bool DecodeRun(std::size_t width, const RunHeader& packed, std::uint64_t payload,
               const RunReader& read, ResultRun& run) {
    const Header header = Unpack(packed);
    if (header.form == kSparse) {
        // Checked in 64 bits before anything is allocated, so a count that does not match the
        // payload cannot size the buffers. 10 results of width 4 need 80 bytes.
        if (payload != std::uint64_t{header.count} * (4 + width)) {
            return false;
        }
        std::vector<std::uint32_t> offsets(header.count);
        run.values.resize(std::uint64_t{header.count} * width);
        // A failed read leaves run half changed, so its contents mean nothing once this returns
        // false.
        if (!read(0, AsMutableBytes(offsets)) || !read(offsets.size() * 4, run.values)) {
            return false;
        }
        ClearDense(run);
        run.addresses.resize(header.count);
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            run.addresses[i] = header.base + offsets[i];
        }
        return true;
    }
    // A count of 0 must be refused before the size is worked out, as count - 1 would wrap round to
    // the largest 32-bit value.
    if (header.form != kDense || header.count == 0 || header.stride == 0) {
        return false;
    }
    const std::uint64_t words = (header.flags & kWithBitmap) != 0 ? BitmapWords(header.count) : 0;
    const std::uint64_t bytes = std::uint64_t{header.count - 1} * header.stride + width;
    if (payload != words * 8 + bytes) {
        return false;
    }
    // Without a bitmap words is 0, which leaves kept empty: the form in which a run says that
    // every position is a result.
    run.kept.resize(words);
    run.bytes.resize(bytes);
    if (!read(0, AsMutableBytes(run.kept)) || !read(words * 8, run.bytes)) {
        return false;
    }
    run.form = ResultRun::Form::Dense;
    run.base = header.base;
    run.stride = header.stride;
    run.positions = header.count;
    run.addresses.clear();
    run.values.clear();
    // Bits past the last position were written as the caller left them.
    if (words != 0 && header.count % 64 != 0) {
        // Cleared here so that two runs with the same results also compare equal word for word.
        // With 70 positions the second word keeps its low 6 bits; a multiple of 64 fills its last
        // word and needs no mask.
        run.kept.back() &= (std::uint64_t{1} << (header.count % 64)) - 1;
    }
    return true;
}

}  // namespace kova::search
