/*
 * Asks for one line of text and gives it back as code-page bytes. Setup must run before the dialog
 * is shown: it makes the PromptText and hooks it to the field through the validator, which then
 * sees each edit. Bytes reads from that PromptText, not from the field, so that untouched
 * characters keep their own bytes.
 */
#include "ui/query_text_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/qt_text.h"

namespace kova {

// Holds the PromptText by reference, so it must not be used after that object is replaced.
PromptValidator::PromptValidator(PromptText& text, std::size_t limit, QObject* parent)
    : QValidator(parent), text_(text), limit_(limit) {}

QValidator::State PromptValidator::validate(QString& input, int& pos) const {
    // Trims the input in place instead of refusing it, so a long paste keeps the part that fits.
    input = text_.Edit(input, pos, limit_);
    return Acceptable;
}

QueryTextDialog::QueryTextDialog(const CodePage& codePage, const QueryTextLabels& labels,
                                 QWidget* parent)
    : QDialog(parent),
      codePage_(codePage),
      prompt_(new QLabel(this)),
      field_(new QLineEdit(this)),
      ok_(new QPushButton(labels.ok, this)),
      cancel_(new QPushButton(labels.cancel, this)) {
    setObjectName("QueryText");
    field_->setObjectName("queryField");
    ok_->setObjectName("queryOk");
    cancel_->setObjectName("queryCancel");
    field_->setMinimumWidth(260);

    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt_);
    layout->addWidget(field_);
    layout->addLayout(buttons);
}

void QueryTextDialog::Setup(const QString& caption, const QString& prompt, std::string_view text) {
    setWindowTitle(caption);
    prompt_->setText(prompt);
    // The validator takes the offered text as it stands, so an initial text
    // longer than the limit is shown whole.
    field_->setValidator(nullptr);
    // The old validator goes before emplace destroys the PromptText it refers to.
    delete validator_;
    text_.emplace(codePage_, text);
    validator_ = new PromptValidator(*text_, kPromptByteLimit, this);
    field_->setValidator(validator_);
    // Comes after the validator is set; Edit finds this text in its history and returns it before
    // testing the limit.
    field_->setText(text_->Text());
    field_->selectAll();
    field_->setFocus();
}

QString QueryTextDialog::Text() const {
    return field_->text();
}

std::string QueryTextDialog::Bytes() const {
    // Empty until Setup has run.
    return text_ ? text_->Bytes() : std::string();
}

}  // namespace kova
