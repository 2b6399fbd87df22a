// Entry of both programs; the build links the English or the Japanese text
// table, and nothing here depends on which.
#include <QApplication>

#include "core/code_page.h"
#include "target/linux_process_api.h"
#include "target/process_list.h"
#include "ui/app_title.h"
#include "ui/main_form.h"
#include "ui/qt_dialogs.h"
#include "ui/text_table.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const kova::TextTable& texts = kova::Texts();
    const kova::CodePage codePage(texts.codePage);
    kova::ApplicationTitle title("KOVA");

    kova::target::LinuxProcessApi api;
    kova::QtDialogs dialogs(codePage, texts, title);
    kova::TMainForm mainForm({api, dialogs, title, texts, codePage,
                              kova::target::HighestLinuxProcessId(),
                              [] { return kova::target::LiveLinuxProcessIds(); }});
    dialogs.SetParent(&mainForm);
    mainForm.show();
    return QApplication::exec();
}
