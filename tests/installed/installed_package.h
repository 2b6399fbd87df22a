// What the installed package put where, as these tests use it.
#pragma once

#include <string>

namespace kova::test {

inline constexpr const char* kInstalledKova = "/usr/bin/kova";
inline constexpr const char* kInstalledAccessd = "/usr/libexec/kova/kova-accessd";
// Where the installed programs and service meet: built into both.
inline constexpr const char* kAccessSocket = "/run/kova/access.socket";
// The group whose members the service serves; the package adds it.
inline constexpr const char* kServiceGroup = "kova";

// Why the tests of the installed package cannot run here (not root, or the
// package not installed); empty when they can.
std::string MissingInstallation();

}  // namespace kova::test
