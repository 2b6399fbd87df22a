// A platform plugin that shows whether a program loaded it, and nothing
// more. Qt reads a plugin's metadata from the file without loading it, so
// this library runs code only once Qt has chosen it for the platform it
// claims, "kova-probe" (probe_platform_plugin.json), a name no folder of Qt
// has. Its constructor function then creates the file "probe-loaded" in the
// folder above its "platforms" folder: the place follows from where the
// library lies, not from the environment, which the guard of a privileged
// start replaces. Its object is no platform-integration factory, so Qt goes
// on to the next platform of its list.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QtPlugin>

#include <string>

namespace {

const char kInsideThisLibrary = 0;

__attribute__((constructor)) void MarkLoaded() {
    Dl_info info{};
    if (::dladdr(&kInsideThisLibrary, &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    std::string path = info.dli_fname;  // .../platforms/libkova_probe_platform.so
    for (int level = 0; level < 2; ++level) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return;
        }
        path.erase(slash);
    }
    path += "/probe-loaded";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

class ProbePlatformPlugin : public QObject {
    Q_OBJECT
    // Qt 6's platform-integration factory (QPlatformIntegrationFactoryInterface_iid
    // of qpa/qplatformintegrationplugin.h, spelt out so that no private header
    // is needed).
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                          "probe_platform_plugin.json")
};

#include "probe_platform_plugin.moc"
