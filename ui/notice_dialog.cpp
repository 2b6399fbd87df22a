/*
 * Builds a box of one or two buttons and records which answer ended it. Button clicks, Esc and
 * access letters all end in Close, which stores the answer before it ends the dialog, so that the
 * caller can read it once exec returns. Closing the window goes through reject instead and leaves
 * None.
 */
#include "ui/notice_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kova {

NoticeDialog::NoticeDialog(const QString& caption, const QString& message, NoticeButtons buttons,
                           const NoticeLabels& labels, QWidget* parent)
    : QDialog(parent),
      message_(new QLabel(message, this)),
      escapeAnswer_(buttons == NoticeButtons::Ok ? NoticeAnswer::Ok : NoticeAnswer::No) {
    setObjectName("ShowNotice");
    setWindowTitle(caption);
    message_->setObjectName("noticeMessage");
    message_->setTextFormat(Qt::PlainText);

    auto* row = new QHBoxLayout;
    row->addStretch();
    // The answer is captured by value because the click comes long after the constructor's locals
    // are gone.
    auto addButton = [&](const QString& text, const char* name, NoticeAnswer answer) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(name);
        connect(button, &QPushButton::clicked, this, [this, answer] { Close(answer); });
        row->addWidget(button);
        return button;
    };
    QPushButton* first = nullptr;
    if (buttons == NoticeButtons::Ok) {
        first = addButton(labels.ok, "noticeOk", NoticeAnswer::Ok);
    } else {
        first = addButton(labels.yes, "noticeYes", NoticeAnswer::Yes);
        addButton(labels.no, "noticeNo", NoticeAnswer::No);
    }
    row->addStretch();
    first->setDefault(true);
    first->setFocus();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message_);
    layout->addLayout(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void NoticeDialog::keyPressEvent(QKeyEvent* event) {
    // Esc must be caught before the base class sees it: QDialog would call reject, and the answer
    // would be None instead of Ok or No.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        Close(escapeAnswer_);
        return;
    }
    // As in the platform's message boxes, a button's access letter answers
    // without Alt too (with Alt, the button's own shortcut usually takes it
    // first).
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier || modifiers == Qt::AltModifier) {
        for (QPushButton* button : findChildren<QPushButton*>()) {
            // For "&Yes" the mnemonic is Alt+Y, and key() drops the Alt, so a plain Y matches too.
            // A label without an ampersand gives an empty sequence.
            const QKeySequence mnemonic = QKeySequence::mnemonic(button->text());
            if (!mnemonic.isEmpty() && mnemonic[0].key() == event->key()) {
                button->click();
                return;
            }
        }
    }
    QDialog::keyPressEvent(event);
}

void NoticeDialog::reject() {
    answer_ = NoticeAnswer::None;
    QDialog::reject();
}

void NoticeDialog::Close(NoticeAnswer answer) {
    answer_ = answer;
    // Calls done directly, since the reject override would set the answer back to None. No counts
    // as Accepted too, so only Answer tells it from Yes.
    done(answer == NoticeAnswer::None ? Rejected : Accepted);
}

}  // namespace kova
