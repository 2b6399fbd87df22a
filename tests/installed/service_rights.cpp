#include "tests/installed/service_rights.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/installed/installed_package.h"

namespace kova::test {

std::string StatusField(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key + ":")) {
            const std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

std::string CapabilitySet(std::uint64_t set) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(set));
    return text;
}

std::string ProcessRights(pid_t pid) {
    std::ostringstream rights;
    for (const char* key : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs"}) {
        rights << (rights.tellp() == 0 ? "" : " ") << key << ":" << StatusField(pid, key);
    }
    return rights.str();
}

std::string ServiceRights() {
    std::ostringstream rights;
    rights << "CapInh:" << CapabilitySet(0) << " CapPrm:" << CapabilitySet(kServiceCapabilities)
           << " CapEff:" << CapabilitySet(kServiceCapabilities)
           << " CapBnd:" << CapabilitySet(kServiceCapabilities) << " CapAmb:" << CapabilitySet(0)
           << " NoNewPrivs:1";
    return rights.str();
}

std::string SocketAttributes() {
    struct stat socket {};
    struct stat folder {};
    if (::lstat(kAccessSocket, &socket) != 0 ||
        ::stat(std::filesystem::path(kAccessSocket).parent_path().c_str(), &folder) != 0) {
        return std::string("no ") + kAccessSocket;
    }
    std::ostringstream text;
    text << (S_ISSOCK(socket.st_mode) ? "socket" : "not a socket") << ", uid " << socket.st_uid
         << ", gid " << socket.st_gid << ", mode " << std::oct << (socket.st_mode & 07777)
         << "; folder mode " << (folder.st_mode & 07777);
    return text.str();
}

}  // namespace kova::test
