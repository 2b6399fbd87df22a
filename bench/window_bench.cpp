// The whole redraw as the window does it, Qt's text replacement included:
// a 60-row view of a real process on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "core/code_page.h"
#include "target/linux_process_api.h"
#include "tests/support/child_process.h"
#include "tools/demo_layout.h"
#include "ui/main_form.h"
#include "ui/qt_dialogs.h"
#include "ui/text_table.h"

namespace {

using namespace kova;

void WindowRedraw(benchmark::State& state, std::uint32_t viewAddress) {
    test::DemoProcess demo;
    if (demo.pid() == 0) {
        state.SkipWithError(demo.error().c_str());
        return;
    }
    const TextTable& texts = Texts();
    const CodePage codePage(texts.codePage);
    ApplicationTitle title("KOVA");
    target::LinuxProcessApi api;
    QtDialogs dialogs(codePage, texts, title);
    TMainForm form({api, dialogs, title, texts, codePage, 0xFFFFFFFF, {}});
    // A fixed size with room for every row, whatever size the window would
    // start at on this screen: the text update costs more for every row
    // shown.
    form.resize(700, 900);
    form.show();
    // 60 rows of the window's own font.
    form.State().TargetPid = static_cast<std::uint32_t>(demo.pid());
    form.State().ViewByteCount = 60 * 16;
    for (auto _ : state) {
        form.State().ViewAddress = viewAddress;
        form.RefreshView();
    }
}

void BM_WindowRedrawReadable(benchmark::State& state) {
    WindowRedraw(state, demo::kReadOnlyPage);
}
void BM_WindowRedrawUnreadable(benchmark::State& state) {
    WindowRedraw(state, demo::kUnmappedPage);
}

BENCHMARK(BM_WindowRedrawReadable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowRedrawUnreadable)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
