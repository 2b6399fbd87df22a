// Closes a handle of the process-access interface when it leaves scope, so
// every operation releases what it opened on every path.
#pragma once

#include "target/process_api.h"

namespace kova::target {

class ScopedHandle {
  public:
    ScopedHandle(ProcessApi& api, HANDLE handle) : api_(api), handle_(handle) {}
    ~ScopedHandle() { Close(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != kNoHandle; }

    // Closes it now; afterwards it holds none.
    void Close() {
        if (handle_ != kNoHandle) {
            api_.CloseHandle(handle_);
            handle_ = kNoHandle;
        }
    }

  private:
    ProcessApi& api_;
    HANDLE handle_;
};

// Opens processId with the given access in the given space; the result
// tests false when the open failed.
inline ScopedHandle OpenTarget(ProcessApi& api, std::uint32_t access, ProcessId processId,
                               const AddressSpace& space) {
    return ScopedHandle(api, api.OpenProcess(access, processId, space));
}

}  // namespace kova::target
