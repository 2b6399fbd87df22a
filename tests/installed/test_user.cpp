#include "tests/installed/test_user.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tests/installed/program.h"

namespace kova::test {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kAccountPatience(60000);
const std::vector<std::string> kAdminEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                 "LANG=C.UTF-8"};

std::optional<int> Userdel(const std::string& name) {
    return RunToEnd({FindProgram("userdel"), name}, kAdminEnvironment, kAccountPatience);
}

}  // namespace

TestUser::TestUser(std::string name, const std::vector<std::string>& groups, fs::path home)
    : name_(std::move(name)), home_(std::move(home)) {
    if (::getpwnam(name_.c_str()) != nullptr && !ExitedCleanly(Userdel(name_))) {
        error_ = "cannot remove the account " + name_ + " an earlier run left";
        return;
    }
    std::vector<std::string> useradd{
        FindProgram("useradd"), "--no-create-home", "--home-dir", home_.string(), "--shell",
        "/usr/sbin/nologin",    "--user-group"};
    std::string list;
    for (const std::string& group : groups) {
        if (!list.empty()) {
            list += ',';
        }
        list += group;
    }
    if (!list.empty()) {
        useradd.insert(useradd.end(), {"--groups", list});
    }
    useradd.push_back(name_);
    std::string said;
    const std::optional<int> status = RunToEnd(useradd, kAdminEnvironment, kAccountPatience, &said);
    if (!ExitedCleanly(status)) {
        error_ = "useradd " + name_ + ": " + DescribeStatus(status) + ": " + said;
        return;
    }
    added_ = true;
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) {
        error_ = "useradd made no account " + name_;
        return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    std::error_code failed;
    fs::create_directories(home_, failed);
    if (failed || ::chown(home_.c_str(), uid_, gid_) != 0 || ::chmod(home_.c_str(), 0700) != 0) {
        error_ = "cannot make the home " + home_.string() + " of " + name_;
    }
}

TestUser::~TestUser() {
    if (added_ && !ExitedCleanly(Userdel(name_))) {
        std::fprintf(stderr, "could not remove the test account %s; remove it by hand\n",
                     name_.c_str());
    }
}

bool TestUser::Give(const fs::path& file, const std::string& as) const {
    const fs::path copy = home_ / as;
    std::error_code failed;
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, failed);
    return !failed && ::chown(copy.c_str(), uid_, gid_) == 0 && ::chmod(copy.c_str(), 0600) == 0;
}

std::function<bool()> TestUser::Become() const {
    return [name = name_, uid = uid_, gid = gid_] {
        if (::initgroups(name.c_str(), gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            std::fprintf(stderr, "cannot become %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
        // Every set empty, the inheritable one too, which a change of ids
        // keeps.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capset, &header, none) != 0) {
            std::fprintf(stderr, "capset for %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    };
}

std::vector<std::string> TestUser::Environment() const {
    return {"HOME=" + home_.string(), "USER=" + name_, "LOGNAME=" + name_, "PATH=/usr/bin:/bin"};
}

}  // namespace kova::test
