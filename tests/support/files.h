// Temporary directories and whole-file reads and writes for the tests and
// benches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kova::test {

// A fresh directory under the system's temporary one, removed with all it
// holds when this object ends. Throws std::runtime_error when it cannot be
// made.
class TempDir {
  public:
    // The directory's name is prefix and six random characters.
    explicit TempDir(std::string_view prefix = "kova-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The file's bytes; none when it cannot be read.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path);
// Replaces the file's contents with bytes, creating it when needed.
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kova::test
