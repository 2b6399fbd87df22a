// The one-line prompt: a caption, a prompt line, a field and OK / Cancel.
#pragma once

#include <QDialog>
#include <QValidator>

#include <optional>
#include <string>
#include <string_view>

#include "core/code_page.h"
#include "ui/prompt_text.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kova {

inline constexpr std::size_t kPromptByteLimit = 255;

// Keeps a field's PromptText in step with every edit, and lets typing and
// pasting grow the text only up to a number of code-page bytes: an insertion
// that would pass it is cut to what fits. A text already longer than the
// limit (an initial text) may stay and shrink.
class PromptValidator : public QValidator {
    Q_OBJECT
  public:
    PromptValidator(PromptText& text, std::size_t limit, QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;

  private:
    PromptText& text_;
    std::size_t limit_;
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

    // text: the code-page bytes the field starts with.
    void Setup(const QString& caption, const QString& prompt, std::string_view text);
    QString Text() const;
    // The field's text as code-page bytes; characters the user left alone
    // keep the bytes they were offered as.
    std::string Bytes() const;

    QLineEdit* Field() const { return field_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

  private:
    const CodePage& codePage_;
    std::optional<PromptText> text_;
    QLabel* prompt_;
    QLineEdit* field_;
    QPushButton* ok_;
    QPushButton* cancel_;
    PromptValidator* validator_ = nullptr;
};

}  // namespace kova
