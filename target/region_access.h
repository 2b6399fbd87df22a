// What a region's description says about reaching its bytes: the rules the
// scans and the Jump list apply to VirtualQueryEx's answers, in one place.
#pragma once

#include <cstdint>

#include "target/process_api.h"

namespace kova::target {

// The protections that let a page be read.
inline constexpr std::uint32_t kReadableProtections =
    PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
    PAGE_EXECUTE_WRITECOPY;

bool IsCommitted(const RegionInfo& region);
// Its protection holds PAGE_NOACCESS.
bool IsNoAccess(const RegionInfo& region);
bool IsGuarded(const RegionInfo& region);
// Its protection holds one of kReadableProtections.
bool HasReadableProtection(const RegionInfo& region);

// Committed, with a readable protection, and not guarded: the bytes a scan
// can expect to read.
bool IsReadable(const RegionInfo& region);

// The protections that let a page be written.
inline constexpr std::uint32_t kWritableProtections =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// Readable and with one of kWritableProtections: where a program keeps the
// values it changes.
bool IsReadableAndWritable(const RegionInfo& region);

// Committed and not PAGE_NOACCESS: what the Jump list offers. Wider than
// IsReadable on purpose: execute-only and guarded regions are listed too.
bool IsListed(const RegionInfo& region);

}  // namespace kova::target
