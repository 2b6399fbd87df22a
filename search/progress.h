// How a scan tells where it is, for the application title.
#pragma once

#include <functional>

#include "core/address_space.h"

namespace kova::search {

// Told the address being scanned, for the application title, always on the
// calling thread and in ascending order: with one worker before each read
// with the address it starts at, and where a read fell short with the
// address of the unreadable chunk before it is skipped; with several, the
// start, then every few hundredths of a second the address below which the
// scan is done, and before each read of a share scanned again once the
// others are done, where that read starts. The target may vanish during a
// call; the scan then reads nothing more and runs out.
using Progress = std::function<void(Address address)>;

}  // namespace kova::search
