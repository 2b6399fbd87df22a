#include "ui/query_text_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/qt_text.h"

namespace kova {

ByteLimitValidator::ByteLimitValidator(const CodePage& codePage, std::size_t limit, QObject* parent)
    : QValidator(parent), codePage_(codePage), limit_(limit) {}

void ByteLimitValidator::Reset(const QString& text) {
    accepted_ = text;
}

std::size_t ByteLimitValidator::Bytes(const QString& text) const {
    return FromQt(codePage_, text).size();
}

QValidator::State ByteLimitValidator::validate(QString& input, int& pos) const {
    const std::size_t newBytes = Bytes(input);
    if (newBytes <= limit_ || newBytes <= Bytes(accepted_)) {
        accepted_ = input;
        return Acceptable;
    }
    // The edit replaced the middle of the old text; keep the unchanged head
    // and tail and as much of the inserted part as still fits.
    qsizetype head = 0;
    const qsizetype maxHead = std::min(input.size(), accepted_.size());
    while (head < maxHead && input[head] == accepted_[head]) {
        ++head;
    }
    qsizetype tail = 0;
    while (tail < input.size() - head && tail < accepted_.size() - head &&
           input[input.size() - 1 - tail] == accepted_[accepted_.size() - 1 - tail]) {
        ++tail;
    }
    const QString left = input.left(head);
    const QString right = input.right(tail);
    const QString inserted = input.mid(head, input.size() - head - tail);

    const std::size_t baseBytes = Bytes(left + right);
    QString kept;
    std::size_t used = baseBytes;
    for (qsizetype i = 0; i < inserted.size();) {
        const qsizetype step = (inserted[i].isHighSurrogate() && i + 1 < inserted.size()) ? 2 : 1;
        const QString ch = inserted.mid(i, step);
        const std::size_t chBytes = Bytes(ch);
        if (used + chBytes > limit_) {
            break;
        }
        kept += ch;
        used += chBytes;
        i += step;
    }
    input = left + kept + right;
    pos = static_cast<int>(left.size() + kept.size());
    accepted_ = input;
    return Acceptable;
}

QueryTextDialog::QueryTextDialog(const CodePage& codePage, const QueryTextLabels& labels,
                                 QWidget* parent)
    : QDialog(parent),
      prompt_(new QLabel(this)),
      field_(new QLineEdit(this)),
      ok_(new QPushButton(labels.ok, this)),
      cancel_(new QPushButton(labels.cancel, this)),
      validator_(new ByteLimitValidator(codePage, PromptByteLimit, this)) {
    setObjectName("QueryText");
    field_->setObjectName("queryField");
    ok_->setObjectName("queryOk");
    cancel_->setObjectName("queryCancel");
    field_->setValidator(validator_);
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

void QueryTextDialog::Setup(const QString& caption, const QString& prompt, const QString& text) {
    setWindowTitle(caption);
    prompt_->setText(prompt);
    // setText does not pass through the validator, so an initial text longer
    // than the limit is shown whole.
    validator_->Reset(text);
    field_->setText(text);
    field_->selectAll();
    field_->setFocus();
}

QString QueryTextDialog::Text() const {
    return field_->text();
}

}  // namespace kova
