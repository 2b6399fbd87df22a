// An account of the system's added for a test and removed with it, so the
// programs run as an ordinary user whose groups come from the group
// database, as a login gives them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kova::test {

class TestUser {
  public:
    // Adds the account (useradd): a group of its own, the supplementary
    // groups named, no login shell, and home, made here, its own and closed
    // to others. An account of that name that an earlier run left (ended
    // before its clean-up) is removed first.
    TestUser(std::string name, const std::vector<std::string>& groups, std::filesystem::path home);
    // Removes the account (userdel); its home goes with the test's folder.
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    // Why there is no such account; empty when there is.
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& home() const { return home_; }

    // A copy of file in its home, its own and readable by it alone;
    // whether it was made.
    bool Give(const std::filesystem::path& file, const std::string& as) const;
    // For Launch::prepare: becomes this user as a login does, its groups
    // from the group database and its own ids, holding no capability.
    std::function<bool()> Become() const;
    // HOME, USER, LOGNAME and a plain PATH.
    std::vector<std::string> Environment() const;

  private:
    std::string name_;
    std::filesystem::path home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool added_ = false;
    std::string error_;
};

}  // namespace kova::test
