// Entry of both programs; the build links the English or the Japanese text
// table, and nothing here depends on which.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/privileged_start.h"
#include "core/code_page.h"
#include "target/linux_process_api.h"
#include "target/process_list.h"
#include "ui/app_title.h"
#include "ui/main_form.h"
#include "ui/qt_dialogs.h"
#include "ui/text_table.h"

int main(int argc, char* argv[]) {
    // First, before Qt or anything else reads the environment: a start with
    // raised rights keeps only a checked part of it and gives Qt no options.
    const std::optional<int> guarded = kova::app::GuardStart(argc);
    if (!guarded) {
        std::fputs("KOVA: the environment of a privileged start could not be reset\n", stderr);
        return EXIT_FAILURE;
    }
    int qtArgc = *guarded;
    // Qt's own argument list, ended by a null entry as argv is; it outlives
    // the application object, which keeps it.
    std::vector<char*> qtArgv(argv, argv + qtArgc);
    qtArgv.push_back(nullptr);
    QApplication app(qtArgc, qtArgv.data());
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
