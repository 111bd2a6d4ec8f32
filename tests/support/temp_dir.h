#pragma once

// A fresh folder under the system's temporary folder, removed with
// everything in it when the fixture goes.

#include <filesystem>
#include <string_view>

namespace launcher::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view rel) const { return m_path / rel; }

    // Writes `content` to `rel` below the folder, creating parent folders.
    std::filesystem::path write(std::string_view rel, std::string_view content) const;

private:
    std::filesystem::path m_path;
};

// A new, empty folder under the system's temporary folder, named
// "<prefix>-XXXXXX"; the caller removes it.
std::filesystem::path make_temp_folder(std::string_view prefix);

// Writes `content` to `path`, creating parent folders.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

} // namespace launcher::test
