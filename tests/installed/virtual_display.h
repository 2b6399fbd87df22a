// A virtual X display of a test's own (Xvfb, no TCP), ended with it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/installed/program.h"

namespace kova::test {

class VirtualDisplay {
  public:
    enum class Access {
        kLocalClients,  // any client of this machine
        kCookieHolders  // only a client that shows the display's cookie
    };

    // Its files (the server's log, the cookie's authority file) go to
    // folder. Ready once the server has said which display it took.
    VirtualDisplay(const std::filesystem::path& folder, Access access);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Why it is not ready; empty when it is.
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }  // ":N"
    // The authority file holding the cookie; empty for kLocalClients.
    const std::filesystem::path& authority() const { return authority_; }
    // DISPLAY, and XAUTHORITY where a cookie is needed.
    std::vector<std::string> ClientEnvironment() const;

  private:
    std::string error_;
    std::string name_;
    std::filesystem::path authority_;
    std::unique_ptr<Program> server_;
};

}  // namespace kova::test
