/*
 * Checks for root, then the three executables, then the group, and returns a message for the first
 * of them that fails.
 */
#include "tests/installed/installed_package.h"

#include <grp.h>
#include <unistd.h>

namespace kova::test {

std::string MissingInstallation() {
    if (::geteuid() != 0) {
        return "these tests need root: they add test users and run the access service";
    }
    for (const char* path : {kInstalledKova, "/usr/bin/kova-ja", kInstalledAccessd}) {
        // X_OK also turns away a file that is there but cannot be executed.
        if (::access(path, X_OK) != 0) {
            return std::string(path) +
                   " is not there: these tests run the installed package "
                   "(tools/package/install.sh)";
        }
    }
    if (::getgrnam(kServiceGroup) == nullptr) {
        return "there is no group kova, which the package's installation adds";
    }
    return {};
}

}  // namespace kova::test
