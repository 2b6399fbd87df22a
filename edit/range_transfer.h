// Moving the bytes of the search range between the target and a dump file:
// the raw bytes of the range, no header, length equal to the range size.
//
// Both copies run on the count last - first + 1 modulo the end of the view's
// space, taken as a signed number of the view's width: in the 32-bit view a
// count of 0 or at least 2^31 moves nothing, in the 64-bit view one of 0 or
// at least 2^47, and a range whose first address lies above its last (with
// a count below that half) runs on round the end of the space to 0. They go
// in pieces of 4096 bytes through one buffer, whatever the range.
//
// The window's sequence for a save:
//   SaveSession save(api, state.TargetPid, state.Space);
//   if (!save) return;                          // no dialog, no message
//   path = save dialog;                         // cancel: return
//   if (!HasRoomFor(path, count)) "Not Enough Space", return;
//   if (FileExists(path) && answer to "Overwrite?" is not Yes) return;
//   save.SaveTo(path, range);
// and for a load:
//   LoadSession load(api, state.TargetPid, state.Space);
//   if (!load) return;
//   path = open dialog;                         // cancel: return
//   if (load.LoadFrom(path, range) == LoadOutcome::SizeMismatch) "Size Mismatch";
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/address_space.h"
#include "target/process_api.h"
#include "target/scoped_handle.h"

namespace kova::edit {

inline constexpr std::uint32_t kPieceSize = 4096;

// last - first + 1 modulo the end of the space: the length a dump file of
// the range has.
std::uint64_t RangeSize(const AddressSpace& space, AddressRange range);

// RangeSize taken as a signed number of the space's width: the bytes a copy
// moves when above 0.
std::int64_t TransferCount(const AddressSpace& space, AddressRange range);

struct Piece {
    Address address = 0;           // in the target, modulo the end of the space
    std::uint64_t fileOffset = 0;  // in the dump file
    std::uint32_t size = 0;

    bool operator==(const Piece&) const = default;
};

// How a count splits into pieces: whole pieces, then one shorter piece for
// the rest. Kept as two numbers so that no range needs memory by its size.
struct PiecePlan {
    std::uint64_t fullPieces = 0;
    std::uint32_t lastPieceSize = 0;  // 1..PieceSize-1, or 0 when there is none

    std::uint64_t PieceCount() const { return fullPieces + (lastPieceSize > 0 ? 1u : 0u); }
    // Piece index of a range starting at first; index < PieceCount().
    Piece PieceAt(const AddressSpace& space, Address first, std::uint64_t index) const;

    bool operator==(const PiecePlan&) const = default;
};

// No pieces for a count of 0 or below.
PiecePlan PlanPieces(std::int64_t count);

// True when something other than a directory is at path (a dangling symbolic
// link included): saving there replaces it, so the user is asked first.
bool FileExists(const std::filesystem::path& path);

// Whether a file of the given size fits at path: the free space of the file
// system of path's folder, as an unprivileged writer may use it, together
// with what replacing a file already there would give back. True when the
// free space cannot be told (the folder is missing, a pseudo file system
// that reports no size): the save then fails or succeeds on its own.
bool HasRoomFor(const std::filesystem::path& path, std::uint64_t bytes);

class SaveSession {
  public:
    // Opens processId with access 0x410 (query and read) in the view's
    // space; the session tests false when that failed.
    SaveSession(target::ProcessApi& api, ProcessId processId, const AddressSpace& space);
    SaveSession(const SaveSession&) = delete;
    SaveSession& operator=(const SaveSession&) = delete;

    explicit operator bool() const { return static_cast<bool>(handle_); }

    // Creates the file, or empties it, and copies the range into it; then
    // closes the target. Bytes the target does not give (unreadable pages,
    // a target that ended) go into the file as zeros, each piece at its own
    // offset, so a completed save leaves exactly the range size. File
    // failures are dropped without a word; a file that cannot be created
    // ends the save. Nothing on a closed session.
    void SaveTo(const std::filesystem::path& file, AddressRange range);

    void Close() { handle_.Close(); }

  private:
    target::ProcessApi& api_;
    const AddressSpace space_;
    target::ScopedHandle handle_;
};

enum class LoadOutcome {
    Loaded,        // every piece was written (whether the target took it is not examined)
    SizeMismatch,  // the file could not be opened or measured, or its length is not the range size
    FileReadFailed,  // a read of the file failed part-way; the load stopped before that piece
    NotOpen,         // the session's target is not open; nothing was done
};

class LoadSession {
  public:
    // Opens processId with access 0xFFF in the view's space; the session
    // tests false when that failed.
    LoadSession(target::ProcessApi& api, ProcessId processId, const AddressSpace& space);
    LoadSession(const LoadSession&) = delete;
    LoadSession& operator=(const LoadSession&) = delete;

    explicit operator bool() const { return static_cast<bool>(handle_); }

    // Copies the file into the target at the range when the file's length
    // equals RangeSize(space, range); then closes the target. A piece landing on
    // memory that cannot be written is lost without a word. Only the
    // SizeMismatch outcome is meant for the user.
    LoadOutcome LoadFrom(const std::filesystem::path& file, AddressRange range);

    void Close() { handle_.Close(); }

  private:
    target::ProcessApi& api_;
    const AddressSpace space_;
    target::ScopedHandle handle_;
};

}  // namespace kova::edit
