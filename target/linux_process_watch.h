// A watch over the perf events OpenWatchEvents opened (watch_events.h): one
// ring buffer a CPU, mapped on that CPU's first event, every other event of
// the CPU sending its samples there; then all enabled. The kernel writes a
// sample a hit and wakes nobody; Drain reads what the rings hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/file_descriptor.h"
#include "target/process_watch.h"
#include "target/watch_events.h"

namespace kova::target {

class LinuxProcessWatch : public ProcessWatch {
  public:
    // The data pages a ring asks for: room for twice the samples of 250 ms
    // at 10,000 hits a second, all on one CPU, so that a drain every 250 ms
    // loses none even when it comes late.
    static const std::size_t kDataPages;

    // Maps the rings (a ring the kernel refuses at that size, as the
    // per-user limit on perf's locked memory may, gets half as many pages,
    // down to one), redirects and enables the events. process: a pidfd of
    // the process, readable once it has ended. dataPages: a power of two;
    // tests make it small to overflow the rings. The errno of the step that
    // failed, nothing left enabled.
    static std::variant<std::unique_ptr<LinuxProcessWatch>, int> Start(
        std::vector<WatchEvent> events, FileDescriptor process, std::size_t dataPages = kDataPages);

    ~LinuxProcessWatch() override;
    LinuxProcessWatch(const LinuxProcessWatch&) = delete;
    LinuxProcessWatch& operator=(const LinuxProcessWatch&) = delete;

    // Every ring read to its head; ended once the pidfd says the process has
    // ended, read before the rings so that what came before the end is in
    // the same drain.
    WatchDrain Drain() override;

    // The data pages the smallest ring got.
    std::size_t DataPages() const { return smallestPages_; }

  private:
    struct Ring {
        void* base = nullptr;
        std::size_t length = 0;  // of the mapping: the control page and the data
    };

    LinuxProcessWatch(std::vector<WatchEvent> events, FileDescriptor process)
        : events_(std::move(events)), process_(std::move(process)) {}
    void ReadRing(const Ring& ring, WatchDrain& drain,
                  std::map<std::pair<Address, CodeWidth>, std::size_t>& where);

    std::vector<WatchEvent> events_;
    FileDescriptor process_;
    std::vector<Ring> rings_;
    std::size_t smallestPages_ = 0;
    bool ended_ = false;
};

}  // namespace kova::target
