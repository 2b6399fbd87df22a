// main() of the window tests: a QApplication on the offscreen platform unless
// a display is asked for explicitly, with a configuration folder of its own
// for whatever Qt keeps there (the file dialogs' history), so the tests leave
// the user's own untouched.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("KOVA_TEST_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const QTemporaryDir config;
    if (config.isValid()) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
