// The dialogs of the program, as Qt shows them.
#pragma once

#include <QString>
#include <QStringList>

#include "core/code_page.h"
#include "ui/app_title.h"
#include "ui/dialogs.h"
#include "ui/text_table.h"

class QWidget;

namespace kova {

// "A|a|B|b" as Qt's name filters "A (a)" and "B (b)", shown with their
// descriptions alone. "*.*" means every file, as it does where the filter
// text comes from.
QStringList QtFileFilters(const QString& filter);

class QtDialogs : public Dialogs {
  public:
    QtDialogs(const CodePage& codePage, const TextTable& texts, const ApplicationTitle& title,
              QWidget* parent = nullptr);

    void SetParent(QWidget* parent) { parent_ = parent; }

    bool QueryText(const std::string& caption, const std::string& prompt,
                   std::string& text) override;
    NoticeAnswer ShowNotice(const std::string& message, NoticeButtons buttons) override;
    std::optional<std::filesystem::path> OpenFile(const FileDialogRequest& request) override;
    std::optional<std::filesystem::path> SaveFile(const FileDialogRequest& request) override;
    std::optional<FontChoice> ChooseFont(const FontChoice& initial) override;

  private:
    std::optional<std::filesystem::path> RunFileDialog(const FileDialogRequest& request, bool save);

    const CodePage& codePage_;
    const TextTable& texts_;
    const ApplicationTitle& title_;
    QWidget* parent_;
};

}  // namespace kova
