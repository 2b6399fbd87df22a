// A watch over the perf events OpenWatchEvents opened (watch_events.h): one
// ring buffer a CPU, mapped on that CPU's first event, every other event of
// the CPU sending its samples there; then all enabled (they are already
// when OpenWatchEvents opened them). The kernel writes a sample a hit and
// wakes a poll of its ring each time the ring fills by half. A thread of
// the watch's own waits there and reads the rings into what the next Drain
// gives, so hits that come faster than the caller drains (a value written
// a hundred thousand times a second) still find room; Drain reads what the
// rings hold besides.
//
// One instruction can give several samples: one through each piece's event
// when it touches several pieces, and two through each when its thread has
// the events twice, inherited from the thread that started it and opened
// for it as well, which happens to a thread started while the watch's
// events were being opened. The samples of one hit come one after the
// other in their CPU's ring, from the one trap, each through another
// opened event; a hit of the instruction again comes through one of the
// same events. So a sample of the same thread and address as the one
// before it, through an event not yet seen for that hit, is the same hit.
// (A loop that writes the value a byte at a time with one instruction,
// from one piece into the next, is then told one hit short at each step
// into another piece: rarer than the other way round.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

    // Maps the rings (where the kernel refuses them at that size, as the
    // per-user limit on perf's locked memory may, all get half as many
    // pages, down to one), redirects and enables the events. process: a
    // pidfd of the process, readable once it has ended. dataPages: a power
    // of two; tests make it small to overflow the rings. Draining::OnCall
    // leaves the rings to Drain alone, so that a test's small rings
    // overflow for certain. The errno of the step that failed, the events
    // closed.
    enum class Draining { InBackground, OnCall };
    static std::variant<std::unique_ptr<LinuxProcessWatch>, int> Start(
        std::vector<WatchEvent> events, FileDescriptor process, std::size_t dataPages = kDataPages,
        Draining draining = Draining::InBackground);

    ~LinuxProcessWatch() override;
    LinuxProcessWatch(const LinuxProcessWatch&) = delete;
    LinuxProcessWatch& operator=(const LinuxProcessWatch&) = delete;

    // Every ring read to its head; ended once the pidfd says the process has
    // ended, read before the rings so that what came before the end is in
    // the same drain. lost: the samples the events dropped, read from their
    // counts when a ring was full (a sample for each piece a hit touched
    // and each set of events its thread has).
    WatchDrain Drain() override;

    // The data pages each ring got.
    std::size_t DataPages() const { return dataPages_; }

  private:
    // The hit the last sample of a ring belonged to, and the events its
    // samples came through.
    struct LastHit {
        bool open = false;
        std::uint32_t tid = 0;
        Address after = 0;
        CodeWidth width = CodeWidth::Bits64;
        std::vector<std::uint64_t> events;
    };
    struct Ring {
        void* base = nullptr;
        std::size_t length = 0;  // of the mapping: the control page and the data
        LastHit last;
        std::vector<int> events;  // of its CPU, itself among them
        std::uint64_t lostSeen = 0;
    };

    LinuxProcessWatch(std::vector<WatchEvent> events, FileDescriptor process)
        : events_(std::move(events)), process_(std::move(process)) {}
    static void ReadRing(Ring& ring, WatchDrain& drain,
                         std::map<std::pair<Address, CodeWidth>, std::size_t>& where);
    // Reads every ring into pending_; with mutex_ held.
    void ReadRings();
    // The background thread: waits for a ring to fill by half, or for a
    // while, and reads them all; ends once stop_ is written.
    void DrainInBackground(std::vector<int> ringEvents);

    std::vector<WatchEvent> events_;
    FileDescriptor process_;
    std::vector<Ring> rings_;
    std::size_t dataPages_ = 0;
    bool ended_ = false;
    std::mutex mutex_;  // over the rings and pending_
    WatchDrain pending_;
    std::map<std::pair<Address, CodeWidth>, std::size_t> pendingWhere_;
    FileDescriptor stop_;  // an eventfd
    std::thread drainer_;
};

}  // namespace kova::target
