#include "ui/escape_watch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>

namespace kova {

EscapeWatch::EscapeWatch() {
    QCoreApplication::instance()->installEventFilter(this);
}

EscapeWatch::~EscapeWatch() {
    QCoreApplication::instance()->removeEventFilter(this);
}

void EscapeWatch::Poll() {
    QCoreApplication::processEvents();
}

bool EscapeWatch::eventFilter(QObject* /*watched*/, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        // The keypad's mark does not make it another key; Shift, Ctrl, Alt
        // or Meta do.
        const Qt::KeyboardModifiers held = key->modifiers() & ~Qt::KeypadModifier;
        if (key->key() == Qt::Key_Escape && held == Qt::NoModifier) {
            escaped_.store(true);
        }
    }
    // Keys, shortcuts, the mouse, the wheel and touch, and the close box:
    // anything that could start a command or end the window waits out the
    // command under way, and is dropped.
    return event->isInputEvent() || event->type() == QEvent::Shortcut ||
           event->type() == QEvent::Close;
}

}  // namespace kova
