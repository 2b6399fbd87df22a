/*
 * Answers yes-or-no questions about one region from its State and Protect fields alone. A change
 * to IsReadable carries over to IsReadableAndWritable but not to IsListed.
 */
#include "target/region_access.h"

namespace kova::target {

bool IsCommitted(const RegionInfo& region) {
    return region.State == MEM_COMMIT;
}

bool IsNoAccess(const RegionInfo& region) {
    return (region.Protect & PAGE_NOACCESS) != 0;
}

bool IsGuarded(const RegionInfo& region) {
    return (region.Protect & PAGE_GUARD) != 0;
}

bool HasReadableProtection(const RegionInfo& region) {
    return (region.Protect & kReadableProtections) != 0;
}

// A Protect of 0x104 is read-write plus guard: readable by its protection, yet false here.
bool IsReadable(const RegionInfo& region) {
    return IsCommitted(region) && HasReadableProtection(region) && !IsGuarded(region);
}

bool IsReadableAndWritable(const RegionInfo& region) {
    return IsReadable(region) && (region.Protect & kWritableProtections) != 0;
}

bool IsListed(const RegionInfo& region) {
    return IsCommitted(region) && !IsNoAccess(region);
}

}  // namespace kova::target
