// While a long command runs on the window's thread: the user's input is
// held off, so no other command can start in the middle of it, and a plain
// Escape asks the command to stop. The command lets the watch see pending
// events from its progress.
#pragma once

#include <QObject>

#include <atomic>

namespace kova {

class EscapeWatch : public QObject {
    Q_OBJECT
  public:
    // Watches the application's input from now until it ends.
    EscapeWatch();
    ~EscapeWatch() override;
    EscapeWatch(const EscapeWatch&) = delete;
    EscapeWatch& operator=(const EscapeWatch&) = delete;

    // Set once Escape was pressed; the command reads it where it may stop.
    const std::atomic<bool>* Flag() const { return &escaped_; }
    bool Escaped() const { return escaped_.load(); }

    // Handles the events waiting: the window redraws, its timers run, and
    // the watch sees the keys.
    void Poll();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::atomic<bool> escaped_{false};
};

}  // namespace kova
