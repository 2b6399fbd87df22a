// Closes any modal dialog still open some time after it was armed, so that a
// dialog that ignores the keys a test sends makes the test fail rather than
// hang. It stops with the test that armed it.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace kova::testing {

class ModalWatchdog {
  public:
    explicit ModalWatchdog(int milliseconds = 3000) {
        timer_.setInterval(milliseconds);
        QObject::connect(&timer_, &QTimer::timeout, [] {
            while (QWidget* open = QApplication::activeModalWidget()) {
                open->close();
            }
        });
        timer_.start();
    }

  private:
    QTimer timer_;
};

}  // namespace kova::testing
