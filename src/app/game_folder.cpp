// Finding the game client in the chosen folder or one level down.

#include "app/game_folder.h"

#include <string>
#include <system_error>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/fs.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

// An entry's name as UTF-8, or nothing when it is not valid Unicode. POSIX
// names are bytes and need checking; Windows names that are not valid
// UTF-16 fail the conversion itself.
std::optional<std::string> utf8_name(const fs::path& name) {
    std::u8string text;
    try {
        text = name.u8string();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::string bytes(text.begin(), text.end());
    if (!is_valid_utf8(bytes))
        return std::nullopt;
    return bytes;
}

// The parent folder, or nothing for a bare name and for a root, which is
// its own parent_path().
std::optional<fs::path> parent_folder(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path)
        return std::nullopt;
    return parent;
}

} // namespace

std::optional<std::filesystem::path> find_child(const std::filesystem::path& folder, std::string_view name) {
    fs::path joined = folder / path_from_utf8(name);
    std::error_code ec;
    // symlink_status: a dangling link still counts as something being there.
    auto status = fs::symlink_status(joined, ec);
    if (!ec && fs::exists(status))
        return joined;

    auto entries = platform::list_folder(folder);
    if (!entries)
        return std::nullopt;
    for (const platform::FolderEntry& entry : *entries) {
        auto entry_name = utf8_name(entry.path.filename());
        if (entry_name && ascii_iequals(*entry_name, name))
            return entry.path;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_game_exe_in(const std::filesystem::path& folder) {
    auto system = find_child(folder, SYSTEM_FOLDER);
    if (!system)
        return std::nullopt;
    auto exe = find_child(*system, GAME_EXE_NAME);
    if (!exe)
        return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(*exe, ec)))
        return std::nullopt;
    return exe;
}

std::optional<std::filesystem::path> resolve_game_exe(const std::filesystem::path& folder) {
    if (auto exe = find_game_exe_in(folder))
        return exe;

    auto entries = platform::list_folder(folder);
    if (!entries)
        return std::nullopt;
    for (const platform::FolderEntry& entry : *entries)
        if (entry.is_folder)
            if (auto exe = find_game_exe_in(entry.path))
                return exe;
    return std::nullopt;
}

std::filesystem::path game_folder_of(const Config& config) {
    if (config.game_exe)
        if (auto system = parent_folder(*config.game_exe))
            if (auto game = parent_folder(*system))
                return *game;
    return config.install_dir;
}

} // namespace launcher
