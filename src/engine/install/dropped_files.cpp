// Removing what a release dropped, and keeping the record of what the
// launcher installed.

#include "engine/install/dropped_files.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/install/installed_files.h"
#include "engine/manifest/safe_path.h"
#include "platform/fs.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

// A path as UTF-8 with forward slashes.
std::string generic_utf8(const fs::path& path) {
    auto text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// Whether `rel`, or a folder on the way to it below `game_folder`, is a link.
bool behind_link(const fs::path& game_folder, const fs::path& rel) {
    fs::path at = game_folder;
    for (const fs::path& part : rel) {
        at /= part;
        if (platform::is_link(at))
            return true;
    }
    return false;
}

// The files the manifest lists, by identity, for telling whether a dropped
// name is another spelling of a listed one. Made on first use: it costs a
// look at every listed file, paid only in a run that has something to
// remove.
class ListedFiles {
public:
    ListedFiles(const fs::path& game_folder, const Manifest& manifest)
        : m_game_folder(game_folder), m_manifest(manifest) {}

    bool reaches_listed(const fs::path& file) {
        auto identity = platform::file_identity(file);
        if (!identity)
            return false;
        if (!m_identities) {
            m_identities.emplace();
            for (const ManifestFile& entry : m_manifest.files)
                if (auto dest = safe_join(m_game_folder, entry.path))
                    if (auto listed = platform::file_identity(*dest))
                        m_identities->insert(*listed);
        }
        return m_identities->contains(*identity);
    }

private:
    const fs::path& m_game_folder;
    const Manifest& m_manifest;
    std::optional<std::set<platform::FileIdentity>> m_identities;
};

std::string release_name(const Manifest& manifest) {
    return manifest.version ? fmt::format("release {}", *manifest.version) : std::string("the release");
}

// Removes the folders in `folders` (below the game folder) that are empty,
// deepest first, adding the folder holding each removed one to `touched`.
void remove_empty_folders(const fs::path& game_folder, const std::set<fs::path>& folders,
                          std::set<fs::path>& touched) {
    std::vector<fs::path> order(folders.begin(), folders.end());
    auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    for (const fs::path& rel : order) {
        const fs::path folder = game_folder / rel;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec)))
            continue;
        auto removed = platform::remove_empty_folder(folder);
        if (!removed) {
            log::patch().warn("cannot remove the empty folder {}: {:#}", generic_utf8(rel), removed.error());
            continue;
        }
        if (*removed) {
            log::patch().info("removed the empty folder {}", generic_utf8(rel));
            touched.insert(folder.parent_path());
        }
    }
}

} // namespace

DroppedFiles remove_dropped_files(const fs::path& game_folder, const std::vector<std::string>& dropped,
                                  const Manifest& manifest) {
    DroppedFiles out;
    ListedFiles listed(game_folder, manifest);
    std::set<fs::path> folders; // below the game folder, that may be left empty
    std::set<fs::path> touched; // folders that lost an entry
    auto add_folders = [&](const fs::path& rel) {
        for (fs::path up = rel.parent_path(); up.has_filename(); up = up.parent_path())
            folders.insert(up);
    };
    for (const std::string& path : dropped) {
        const auto rel_path = safe_join(fs::path(), path);
        if (!rel_path)
            continue; // the record holds none such
        const fs::path& rel = *rel_path;
        const fs::path file = game_folder / rel;
        if (behind_link(game_folder, rel)) {
            log::patch().warn("leaving {}: it lies behind a link, so it is not a file the launcher installed", path);
            continue;
        }
        std::error_code ec;
        const auto status = fs::symlink_status(file, ec);
        if (!fs::exists(status)) {
            add_folders(rel); // removed by a run that was cut short
            continue;
        }
        if (!fs::is_regular_file(status)) {
            log::patch().warn("leaving {}: it is not a file the launcher installed", path);
            continue;
        }
        if (listed.reaches_listed(file)) {
            out.kept.push_back(path);
            continue;
        }
        if (auto removed = platform::remove_file(file); !removed) {
            log::patch().warn("cannot remove {}, which {} no longer lists: {:#}; the next check tries again", path,
                              release_name(manifest), removed.error());
            out.kept.push_back(path);
            continue;
        }
        log::patch().info("removed {}: {} no longer lists it", path, release_name(manifest));
        ++out.removed;
        touched.insert(file.parent_path());
        add_folders(rel);
    }
    remove_empty_folders(game_folder, folders, touched);
    // The removals are durable before the record forgets them.
    for (const fs::path& folder : touched) {
        std::error_code ec;
        if (!fs::exists(folder, ec))
            continue;
        if (auto synced = platform::sync_folder(folder); !synced)
            log::patch().warn("cannot flush {}: {:#}", folder.string(), synced.error());
    }
    return out;
}

Result<std::uint64_t> settle_installed_files(const fs::path& records, const fs::path& game_folder,
                                             const Manifest& manifest,
                                             const std::vector<const ManifestFile*>& in_place) {
    auto recorded = load_installed_files(records, game_folder);
    if (!recorded)
        return std::move(recorded).error();
    // By entry: a valid manifest's paths all have the form.
    std::vector<std::string> listed(manifest.files.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
        listed[i] = installed_path(manifest.files[i].path).value_or(std::string());
    const std::unordered_set<std::string_view> listed_set(listed.begin(), listed.end());

    std::vector<std::string> next;
    std::uint64_t removed = 0;
    if (*recorded) {
        std::vector<std::string> dropped;
        for (const std::string& path : **recorded)
            (listed_set.contains(path) ? next : dropped).push_back(path);
        DroppedFiles done = remove_dropped_files(game_folder, dropped, manifest);
        removed = done.removed;
        next.insert(next.end(), done.kept.begin(), done.kept.end());
    }
    for (const ManifestFile* entry : in_place)
        if (const std::string& path = listed[static_cast<std::size_t>(entry - manifest.files.data())]; !path.empty())
            next.push_back(path);
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (*recorded && next == **recorded)
        return removed;
    if (auto saved = save_installed_files(records, game_folder, next); !saved)
        return std::move(saved).error();
    return removed;
}

} // namespace launcher
