// The one-line prompt: a caption, a prompt line, a field and OK / Cancel.
#pragma once

#include <QDialog>
#include <QValidator>

#include "core/code_page.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kova {

inline constexpr std::size_t PromptByteLimit = 255;

// Lets typing and pasting grow a field's text only up to a number of bytes of
// the code page; an insertion that would pass it is cut to what fits. A text
// already longer than the limit (an initial text) may stay and shrink.
class ByteLimitValidator : public QValidator {
    Q_OBJECT
  public:
    ByteLimitValidator(const CodePage& codePage, std::size_t limit, QObject* parent = nullptr);

    // The text the field holds now; the next edit is measured against it.
    void Reset(const QString& text);
    State validate(QString& input, int& pos) const override;

  private:
    std::size_t Bytes(const QString& text) const;

    const CodePage& codePage_;
    std::size_t limit_;
    mutable QString accepted_;
};

struct QueryTextLabels {
    QString ok;
    QString cancel;
};

class QueryTextDialog : public QDialog {
    Q_OBJECT
  public:
    QueryTextDialog(const CodePage& codePage, const QueryTextLabels& labels,
                    QWidget* parent = nullptr);

    void Setup(const QString& caption, const QString& prompt, const QString& text);
    QString Text() const;

    QLineEdit* Field() const { return field_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

  private:
    QLabel* prompt_;
    QLineEdit* field_;
    QPushButton* ok_;
    QPushButton* cancel_;
    ByteLimitValidator* validator_;
};

}  // namespace kova
