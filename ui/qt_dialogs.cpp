#include "ui/qt_dialogs.h"

#include <QFile>
#include <QFileDialog>
#include <QFontDialog>
#include <QStringList>

#include "ui/notice_dialog.h"
#include "ui/qt_text.h"
#include "ui/query_text_dialog.h"

namespace kova {

QString QtFileFilter(const QString& filter) {
    const QStringList parts = filter.split('|');
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        const QString patterns = QString(parts[i + 1]).replace(';', ' ');
        if (!description.contains('(')) {
            description += " (" + patterns + ")";
        }
        entries << description;
    }
    return entries.join(";;");
}

QtDialogs::QtDialogs(const CodePage& codePage, const TextTable& texts,
                     const ApplicationTitle& title, QWidget* parent)
    : codePage_(codePage), texts_(texts), title_(title), parent_(parent) {}

bool QtDialogs::QueryText(const std::string& caption, const std::string& prompt,
                          std::string& text) {
    QueryTextDialog dialog(codePage_,
                           {ToQt(codePage_, texts_.buttonOk), ToQt(codePage_, texts_.buttonCancel)},
                           parent_);
    dialog.Setup(ToQt(codePage_, caption), ToQt(codePage_, prompt), text);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    text = dialog.Bytes();
    return true;
}

NoticeAnswer QtDialogs::ShowNotice(const std::string& message, NoticeButtons buttons) {
    NoticeDialog dialog(ToQt(codePage_, title_.Get()), ToQt(codePage_, message), buttons,
                        {ToQt(codePage_, texts_.buttonOk), ToQt(codePage_, texts_.buttonYes),
                         ToQt(codePage_, texts_.buttonNo)},
                        parent_);
    dialog.exec();
    return dialog.Answer();
}

std::optional<std::filesystem::path> QtDialogs::OpenFile(const FileDialogRequest& request) {
    const QString name = QFileDialog::getOpenFileName(
        parent_, ToQt(codePage_, request.title), QFile::decodeName(request.fileName.c_str()),
        QtFileFilter(ToQt(codePage_, request.filter)));
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(QFile::encodeName(name).toStdString());
}

std::optional<std::filesystem::path> QtDialogs::SaveFile(const FileDialogRequest& request) {
    // The program asks its own "Overwrite?" question.
    const QString name = QFileDialog::getSaveFileName(
        parent_, ToQt(codePage_, request.title), QFile::decodeName(request.fileName.c_str()),
        QtFileFilter(ToQt(codePage_, request.filter)), nullptr, QFileDialog::DontConfirmOverwrite);
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(QFile::encodeName(name).toStdString());
}

std::optional<QFont> QtDialogs::ChooseFont(const QFont& initial) {
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, initial, parent_);
    if (!ok) {
        return std::nullopt;
    }
    return font;
}

}  // namespace kova
