#include "ui/qt_dialogs.h"

#include <QFile>
#include <QFileDialog>
#include <QStringList>

#include "ui/font_dialog.h"
#include "ui/notice_dialog.h"
#include "ui/qt_text.h"
#include "ui/query_text_dialog.h"

namespace kova {

QStringList QtFileFilters(const QString& filter) {
    const QStringList parts = filter.split('|');
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        // Qt reads "*.*" as names with a dot; the filter means every file.
        QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            if (pattern == "*.*") {
                pattern = "*";
            }
        }
        // The dialog shows only the description (HideNameFilterDetails) and
        // takes the patterns from the parentheses Qt looks for at the end.
        entries << parts[i] + " (" + patterns.join(' ') + ")";
    }
    return entries;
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

std::optional<std::filesystem::path> QtDialogs::RunFileDialog(const FileDialogRequest& request,
                                                              bool save) {
    QFileDialog dialog(parent_, ToQt(codePage_, request.title));
    dialog.setObjectName(save ? "sdSave" : "odOpen");
    // Qt's own dialog on every desktop: a native one may refuse a name that
    // does not exist, and would show the filters' patterns.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    // Neither dialog checks whether the file exists: a save asks its own
    // "Overwrite?", and a load of a missing file tells "Size Mismatch".
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    const QStringList filters = QtFileFilters(ToQt(codePage_, request.filter));
    dialog.setNameFilters(filters);
    if (!filters.isEmpty()) {
        dialog.selectNameFilter(filters.first());
    }
    if (!request.fileName.empty()) {
        dialog.selectFile(QFile::decodeName(request.fileName.c_str()));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(QFile::encodeName(dialog.selectedFiles().first()).toStdString());
}

std::optional<std::filesystem::path> QtDialogs::OpenFile(const FileDialogRequest& request) {
    return RunFileDialog(request, false);
}

std::optional<std::filesystem::path> QtDialogs::SaveFile(const FileDialogRequest& request) {
    return RunFileDialog(request, true);
}

std::optional<FontChoice> QtDialogs::ChooseFont(const FontChoice& initial) {
    FontColorDialog dialog(initial, ToQt(codePage_, texts_.buttonOk),
                           ToQt(codePage_, texts_.buttonCancel), parent_);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.Choice();
}

}  // namespace kova
