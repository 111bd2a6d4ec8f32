// The record of installed files, read as untrusted input and replaced
// atomically.

#include "engine/install/installed_files.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/manifest_serials.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/sha256.h"
#include "platform/fs.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;


// The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
// negative there, compare below 0x20 and get a valid name refused.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace

// The key from destination_key serves only for the checks; the result is built from `rel` itself,
// which is how its case survives. Since load_installed_files passes recorded paths through here
// again, a path must come out unchanged when it is already in this form.
std::optional<std::string> installed_path(std::string_view rel) {
    auto key = destination_key(rel);
    if (!key || has_control_character(rel) || !is_valid_utf8(rel) || windows_name_problem(rel))
        return std::nullopt;
    // Compares the first component only. For a key without a slash, find gives npos and substr
    // takes the whole key, so the bare name of the staging folder is refused too.
    if (key->substr(0, key->find('/')) == STAGING_DIR)
        return std::nullopt;
    // safe_join's components, which destination_key accepted: the segments
    // between slashes and backslashes, without empty ones and ".".
    std::string out;
    out.reserve(rel.size());
    // The bound is inclusive, so a trailing separator yields one last empty part, which is
    // skipped. For "a\b/" (size 4) the parts start at 0, 2 and 4, then start becomes 5 and the
    // loop ends with "a/b".
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t stop = rel.find_first_of("/\\", start);
        if (stop == std::string_view::npos)
            stop = rel.size();
        std::string_view part = rel.substr(start, stop - start);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        start = stop + 1;
    }
    return out;
}

// Loading and saving both come here, so they agree on the name. It keeps 32 hex digits of the
// digest, that is 128 bits; the full key stored inside the file is what load_installed_files
// compares.
fs::path installed_files_file(const fs::path& records, const fs::path& game_folder) {
    Sha256 hasher;
    hasher.update(game_folder_key(game_folder));
    return records / (hasher.finish_hex().substr(0, 32) + ".json");
}

Result<std::optional<std::vector<std::string>>> load_installed_files(const fs::path& records,
                                                                     const fs::path& game_folder) {
    const fs::path file = installed_files_file(records, game_folder);
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link counts as present and goes on to
    // the read instead of passing for a missing record.
    if (!fs::exists(fs::symlink_status(file, ec)))
        return std::optional<std::vector<std::string>>{};
    auto text = platform::read_file_text(file);
    if (!text)
        return std::move(text).error().context(fmt::format("cannot read {}", file.string()));
    auto malformed = [&](std::string reason) {
        return Error::msg(std::move(reason)).context(fmt::format("{} is malformed", file.string()));
    };
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // check turns into an ordinary error.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return malformed("not a JSON object");
    const auto folder = doc.find("folder");
    const auto paths = doc.find("paths");
    if (folder == doc.end() || !folder->is_string())
        return malformed("folder is not a string");
    if (paths == doc.end() || !paths->is_array())
        return malformed("paths is not an array");
    // A record copied from another folder's name says nothing about this one.
    if (folder->get<std::string>() != game_folder_key(game_folder))
        return std::optional<std::vector<std::string>>{};
    std::vector<std::string> out;
    for (const auto& item : *paths) {
        std::optional<std::string> path;
        if (item.is_string())
            path = installed_path(item.get<std::string>());
        // An item that is not a string leaves `path` empty as well, so both cases cost only that
        // item and the rest of the record is still used.
        if (!path) {
            log::patch().warn("ignoring {} in {}: not a path a manifest can hold", item.dump(), file.string());
            continue;
        }
        out.push_back(std::move(*path));
    }
    // Sorting comes first because unique drops only neighbours. Repeats can appear here even if
    // the file has none: "a//b" and "a/b" are the same path once normalized.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // An empty "paths" array gives an empty list, which callers can tell from the empty optional
    // that means no record.
    return std::optional(std::move(out));
}

Result<void> save_installed_files(const fs::path& records, const fs::path& game_folder,
                                  const std::vector<std::string>& paths) {
    if (auto made = platform::create_folders_durably(records); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", records.string()));
    const fs::path file = installed_files_file(records, game_folder);
    const std::string key = game_folder_key(game_folder);
    // dump throws on a string that is not valid UTF-8, so the key is checked before the document
    // is built. The paths are not checked here: they must already be in installed_path form, which
    // guarantees it.
    if (!is_valid_utf8(key))
        return Error::msg("path contains invalid UTF-8 characters").context(fmt::format("cannot write {}", file.string()));
    nlohmann::json doc = {{"folder", key}, {"paths", paths}};
    if (auto written = platform::write_file_atomic(file, doc.dump(1) + "\n"); !written)
        return std::move(written).error().context(fmt::format("cannot write {}", file.string()));
    return {};
}

} // namespace launcher
