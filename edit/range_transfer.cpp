#include "edit/range_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include "core/address_space.h"
#include "core/file_descriptor.h"
#include "core/free_space.h"

namespace kova::edit {

namespace {

// Opened non-blocking so that a FIFO without a partner fails instead of
// hanging the window; the transfer itself runs blocking.
int OpenNonBlocking(const std::filesystem::path& path, int flags) {
    const int fd = RetryInterrupted(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666); });
    if (fd >= 0) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status >= 0) {
            ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
        }
    }
    return fd;
}

// Fewer bytes than asked for counts as a failure.
bool ReadExactly(int fd, std::span<std::uint8_t> bytes) {
    return TransferAll(bytes.size(), [&](std::size_t done) {
               return ::read(fd, bytes.data() + done, bytes.size() - done);
           }) == bytes.size();
}

// At the given offset, so a failed piece cannot shift the pieces after it.
bool WriteExactlyAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return TransferAll(bytes.size(), [&](std::size_t done) {
               return ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
           }) == bytes.size();
}

// Covers the bytes [0, size) of a piece at address with calls of
// access(address, offset, length), which gives how many it handled from the
// front. Where it stops short, the rest of that page is handed to
// skip(offset, length) and access resumes at the next page, so one page the
// target refuses costs only that page. No call crosses the end of the
// space; the piece goes on from 0.
template <class Access, class Skip>
void CoverByPages(const AddressSpace& space, Address address, std::uint32_t size, Access access,
                  Skip skip) {
    std::uint32_t offset = 0;
    while (offset < size) {
        const Address at = space.Wrap(address + offset);
        const auto run =
            static_cast<std::uint32_t>(std::min<Address>(size - offset, space.End() - at));
        const std::uint32_t handled = std::min(access(at, offset, run), run);
        offset += handled;
        if (handled < run) {
            const Address stuck = at + handled;
            const Address pageEnd = PageOf(stuck) + kPageSize;
            const auto skipped =
                static_cast<std::uint32_t>(std::min<Address>(pageEnd - stuck, size - offset));
            skip(offset, skipped);
            offset += skipped;
        }
    }
}

}  // namespace

std::uint64_t RangeSize(const AddressSpace& space, AddressRange range) {
    return space.Wrap(range.last - range.first + 1);
}

std::int64_t TransferCount(const AddressSpace& space, AddressRange range) {
    const std::uint64_t size = RangeSize(space, range);
    // The upper half of the space's sizes reads as negative.
    return size < space.End() / 2
               ? static_cast<std::int64_t>(size)
               : static_cast<std::int64_t>(size) - static_cast<std::int64_t>(space.End());
}

Piece PiecePlan::PieceAt(const AddressSpace& space, Address first, std::uint64_t index) const {
    const std::uint64_t offset = index * kPieceSize;
    return Piece{space.Wrap(first + offset), offset,
                 index < fullPieces ? kPieceSize : lastPieceSize};
}

PiecePlan PlanPieces(std::int64_t count) {
    if (count <= 0) {
        return {};
    }
    const auto bytes = static_cast<std::uint64_t>(count);
    return PiecePlan{bytes / kPieceSize, static_cast<std::uint32_t>(bytes % kPieceSize)};
}

bool FileExists(const std::filesystem::path& path) {
    std::error_code error;
    const auto link = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(link)) {
        return false;
    }
    return !std::filesystem::is_directory(std::filesystem::status(path, error));
}

bool HasRoomFor(const std::filesystem::path& path, std::uint64_t bytes) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::optional<std::uint64_t> free = FreeSpace(folder);
    if (!free) {
        return true;
    }
    std::uint64_t room = *free;
    // A file replaced in place gives its blocks back when it is emptied,
    // unless another name still holds them.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        existing.st_nlink == 1) {
        room += static_cast<std::uint64_t>(existing.st_blocks) * 512;
    }
    return bytes <= room;
}

SaveSession::SaveSession(target::ProcessApi& api, ProcessId processId, const AddressSpace& space)
    : api_(api),
      space_(space),
      handle_(target::OpenTarget(api, target::kAccessRead, processId, space)) {}

void SaveSession::SaveTo(const std::filesystem::path& file, AddressRange range) {
    if (!*this) {
        return;
    }
    const FileDescriptor out(OpenNonBlocking(file, O_WRONLY | O_CREAT | O_TRUNC));
    if (out) {
        const PiecePlan plan = PlanPieces(TransferCount(space_, range));
        std::vector<std::uint8_t> buffer(kPieceSize);
        const target::HANDLE process = handle_.get();
        for (std::uint64_t index = 0; index < plan.PieceCount(); ++index) {
            const Piece piece = plan.PieceAt(space_, range.first, index);
            CoverByPages(
                space_, piece.address, piece.size,
                [&](Address at, std::uint32_t offset, std::uint32_t length) {
                    return api_.ReadProcessMemory(
                        process, at, std::span<std::uint8_t>(buffer).subspan(offset, length));
                },
                [&](std::uint32_t offset, std::uint32_t length) {
                    std::fill_n(buffer.begin() + offset, length, std::uint8_t{0});
                });
            WriteExactlyAt(out.get(), std::span<const std::uint8_t>(buffer).first(piece.size),
                           piece.fileOffset);
        }
    }
    Close();
}

LoadSession::LoadSession(target::ProcessApi& api, ProcessId processId, const AddressSpace& space)
    : api_(api),
      space_(space),
      handle_(target::OpenTarget(api, target::kAccessAll, processId, space)) {}

LoadOutcome LoadSession::LoadFrom(const std::filesystem::path& file, AddressRange range) {
    if (!*this) {
        return LoadOutcome::NotOpen;
    }
    LoadOutcome outcome = LoadOutcome::Loaded;
    {
        const FileDescriptor in(OpenNonBlocking(file, O_RDONLY));
        struct stat info {};
        const bool measured =
            in && ::fstat(in.get(), &info) == 0 && !S_ISDIR(info.st_mode) && info.st_size >= 0;
        if (!measured || static_cast<std::uint64_t>(info.st_size) != RangeSize(space_, range)) {
            outcome = LoadOutcome::SizeMismatch;
        } else {
            const PiecePlan plan = PlanPieces(TransferCount(space_, range));
            std::vector<std::uint8_t> buffer(kPieceSize);
            const target::HANDLE process = handle_.get();
            for (std::uint64_t index = 0; index < plan.PieceCount(); ++index) {
                const Piece piece = plan.PieceAt(space_, range.first, index);
                // The length matched a moment ago; a file cut short since
                // must not put a half-stale buffer into the target.
                if (!ReadExactly(in.get(), std::span<std::uint8_t>(buffer).first(piece.size))) {
                    outcome = LoadOutcome::FileReadFailed;
                    break;
                }
                CoverByPages(
                    space_, piece.address, piece.size,
                    [&](Address at, std::uint32_t offset, std::uint32_t length) {
                        return api_.WriteProcessMemory(
                            process, at,
                            std::span<const std::uint8_t>(buffer).subspan(offset, length));
                    },
                    [](std::uint32_t, std::uint32_t) {});
            }
        }
    }
    Close();
    return outcome;
}

}  // namespace kova::edit
