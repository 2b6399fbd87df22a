// The message box: a caption, the message lines, and OK alone or Yes and No.
// Built on QDialog rather than QMessageBox so that Esc and the close box can
// give different answers.
#pragma once

#include <QDialog>

#include "ui/dialogs.h"

class QLabel;
class QPushButton;

namespace kova {

struct NoticeLabels {
    QString ok;
    QString yes;
    QString no;
};

class NoticeDialog : public QDialog {
    Q_OBJECT
  public:
    NoticeDialog(const QString& caption, const QString& message, NoticeButtons buttons,
                 const NoticeLabels& labels, QWidget* parent = nullptr);

    NoticeAnswer Answer() const { return answer_; }
    QLabel* Message() const { return message_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;  // the close box: none of the buttons

  private:
    void Close(NoticeAnswer answer);

    QLabel* message_;
    NoticeAnswer answer_ = NoticeAnswer::None;
    NoticeAnswer escapeAnswer_;
};

}  // namespace kova
