// The settings file: where it lives, how it reads and how it is saved.

#include "app/config.h"

#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/known_folders.h"

namespace launcher {

namespace {

constexpr std::string_view SETTINGS_FILE = "launcher.json";

constexpr json::Field FIELDS[] = {
    {"install_dir", json::Presence::Optional},
    {"game_exe", json::Presence::Optional},
    {"download_limit", json::Presence::Optional},
};
// The array form keeps its two elements: a third is still an error.
constexpr std::span<const json::Field> POSITIONAL_FIELDS(FIELDS, 2);

// JSON text of a string, UTF-8 left as it is.
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

} // namespace

Config default_config() {
    auto profile = platform::known_folder(platform::KnownFolder::Profile);
    return Config{profile ? *profile / "korvane" : std::filesystem::path(".") / "korvane", std::nullopt};
}

std::filesystem::path settings_dir() {
    auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    if (!local || !roaming)
        return ".";
    return *roaming / "korvane" / "config";
}

std::filesystem::path settings_path() { return settings_dir() / SETTINGS_FILE; }

std::filesystem::path serials_path() { return settings_dir() / "manifest-serials.json"; }

std::filesystem::path installed_files_dir() { return settings_dir() / "installed-files"; }

Result<Config> parse_config(std::string_view text, std::string* ignored) {
    Config config = default_config();
    std::optional<std::string> install_dir;
    std::optional<std::string> game_exe;

    json::Reader in(text);
    // Any value is taken for the limit; one that is not a rate is skipped.
    auto read_limit = [&]() -> Result<void> {
        if (in.next_is_null())
            return in.skip();
        std::string value = in.describe_next();
        if (in.next_is_unsigned()) {
            std::uint64_t rate = 0;
            if (auto read = in.read(rate); !read)
                return read;
            if (rate > 0) {
                config.download_limit = rate;
                return {};
            }
        } else if (auto skipped = in.skip(); !skipped) {
            return skipped;
        }
        if (ignored)
            *ignored = fmt::format("download_limit is {}, not a whole number of bytes a second", value);
        return {};
    };
    auto read = in.read_record("Config", in.next_is_array() ? POSITIONAL_FIELDS : std::span(FIELDS),
                               [&](std::size_t field) {
                                   if (field == 2)
                                       return read_limit();
                                   if (field == 1)
                                       return in.read(game_exe);
                                   std::string dir;
                                   Result<void> read_dir = in.read(dir);
                                   install_dir = std::move(dir);
                                   return read_dir;
                               });
    if (!read)
        return std::move(read).error();
    if (auto end = in.finish(); !end)
        return std::move(end).error();

    if (install_dir)
        config.install_dir = path_from_utf8(*install_dir);
    if (game_exe)
        config.game_exe = path_from_utf8(*game_exe);
    return config;
}

Result<std::string> format_config(const Config& config) {
    auto install_dir = utf8_text(config.install_dir);
    auto game_exe = config.game_exe ? utf8_text(*config.game_exe) : std::optional<std::string>("");
    if (!install_dir || !game_exe)
        return Error::msg("path contains invalid UTF-8 characters");
    std::string limit = config.download_limit ? fmt::format(",\n  \"download_limit\": {}", *config.download_limit) : "";
    return fmt::format("{{\n  \"install_dir\": {},\n  \"game_exe\": {}{}\n}}", json_string(*install_dir),
                       config.game_exe ? json_string(*game_exe) : "null", limit);
}

Config load_config() {
    auto path = settings_path();
    auto text = platform::read_file_text(path);
    if (!text || !is_valid_utf8(*text))
        return default_config();
    std::string ignored;
    auto config = parse_config(*text, &ignored);
    if (!config) {
        log::config().warn("config at {} is malformed ({}); using defaults", path.string(), config.error());
        return default_config();
    }
    if (!ignored.empty())
        log::config().warn("config at {}: {}; downloading without a limit", path.string(), ignored);
    return *config;
}

Result<void> save_config(const Config& config) {
    auto path = settings_path();
    if (path.has_parent_path()) {
        if (auto made = platform::create_folders(path.parent_path()); !made)
            return std::move(made).error().context(fmt::format("cannot create {}", path.parent_path().string()));
    }
    auto text = format_config(config);
    if (!text)
        return std::move(text).error();
    if (auto written = platform::write_file_atomic(path, *text); !written)
        return std::move(written).error().context(fmt::format("cannot write {}", path.string()));
    return {};
}

} // namespace launcher
