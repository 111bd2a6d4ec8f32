#include "engine/install/durable_install.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/install/download_phase.h"
#include "engine/install/file_in_use.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/sha256.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Flushes `folder`'s names to disk. Some file systems cannot flush a folder
// at all (EINVAL); there a rename is as durable as it gets.
Result<void> flush_folder(const fs::path& folder) {
    auto synced = platform::sync_folder(folder);
    if (!synced && synced.error().os_code() != EINVAL)
        return std::move(synced).error().context(fmt::format("cannot flush {}", folder.string()));
    return {};
}

} // namespace

Result<void> replace_file(const fs::path& part, const fs::path& dest) {
    if (dest.has_parent_path()) {
        if (auto made = platform::create_folders_durably(dest.parent_path()); !made)
            return made;
    }
    // The content must be on disk before the new name is, or a power cut
    // could leave an empty or partial file under the destination's name.
    auto file = platform::File::open(part, platform::OpenMode::Read);
    if (!file)
        return std::move(file).error().context(fmt::format("cannot replace {}", dest.string()));
    if (auto synced = file->sync(); !synced)
        return std::move(synced).error().context(fmt::format("cannot replace {}", dest.string()));
    (void)file->close();

    if (auto moved = platform::replace_file(part, dest); !moved)
        return std::move(moved).error().context(fmt::format("cannot replace {}", dest.string()));
    if (dest.has_parent_path()) {
        if (auto flushed = flush_folder(dest.parent_path()); !flushed)
            return std::move(flushed).error().context(fmt::format("cannot replace {}", dest.string()));
    }
    return {};
}

namespace download {

namespace {

// Counts an installed content into the totals. Each destination beyond the
// first of a file fetched whole adds its size to `done_bytes` as a reused
// staging file does, so the count still reaches `total_bytes` (a file put
// together from chunks counts only the chunks fetched).
void count_installed(Phase& phase, const Content& content) {
    for (std::size_t i = 0; i < content.items.size(); ++i) {
        if (i > 0 && !content.assembled)
            phase.done_bytes = saturating_add(phase.done_bytes, content.entry().size);
        phase.totals.files_downloaded += 1;
        phase.totals.bytes_downloaded = saturating_add(phase.totals.bytes_downloaded, content.entry().size);
    }
    phase.last_installed = content.items.back()->entry->path;
}

// Verified files are installed in groups: the content of a whole group is
// made durable with one call where the system allows it (instead of one
// flush per file, which costs a millisecond or more each and would bound a
// client of many small files), then each is renamed onto its destination,
// and each folder that received names is flushed once. A destination still
// only ever holds the old file or a verified new one. A group is installed
// once it holds INSTALL_GROUP files, when its oldest file has waited
// INSTALL_DELAY, and at the end of the phase.
constexpr std::size_t INSTALL_GROUP = 64;
constexpr std::chrono::milliseconds INSTALL_DELAY{100};

// Copies made for a content's further destinations are named
// "{sha256}.{i}.copy" in the staging folder.
constexpr std::string_view COPY_SUFFIX = ".copy";

} // namespace

void remove_stale_copies(const fs::path& staging) {
    auto entries = platform::list_folder(staging);
    if (!entries)
        return;
    for (const platform::FolderEntry& entry : *entries)
        if (!entry.is_folder && entry.path.filename().string().ends_with(COPY_SUFFIX))
            (void)platform::remove_file(entry.path);
}

namespace {

// Installs the verified file `from` at `dest`, on another file system than
// the staging folder (a game folder a player moved to another disk and
// linked back): a rename cannot cross file systems, so the file is copied
// to a temporary name beside `dest`, verified again, flushed and only then
// renamed onto it, and the staging file goes. `dest` still only ever holds
// the old file or the verified new one.
Result<void> install_across(const fs::path& from, const fs::path& dest, const ManifestFile& entry) {
    const fs::path temp = dest.parent_path() / fmt::format(".launcher-patch-{}.part", entry.sha256);
    auto placed = [&]() -> Result<void> {
        if (auto copied = platform::copy_file(from, temp); !copied)
            return copied;
        auto digest = hash_file(temp);
        if (!digest)
            return std::move(digest).error();
        if (*digest != entry.sha256)
            return Error::msg(fmt::format("sha256 mismatch: got {}, expected {}", *digest, entry.sha256))
                .with_kind(ErrorKind::Unverified)
                .context(fmt::format("copying to {}", temp.string()));
        auto file = platform::File::open(temp, platform::OpenMode::Read);
        if (!file)
            return std::move(file).error();
        if (auto synced = file->sync(); !synced)
            return synced;
        (void)file->close();
        return platform::replace_file(temp, dest);
    }();
    if (!placed) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::move(placed).error().context(fmt::format("cannot replace {}", dest.string()));
    }
    std::error_code ignored;
    fs::remove(from, ignored);
    return {};
}

// Whether `folder`, which exists, lies on another file system than the
// staging folder. Asked once per folder and run.
bool on_other_file_system(Phase& phase, const fs::path& folder) {
    if (!phase.staging_fs)
        return false;
    auto [it, added] = phase.other_file_system.try_emplace(folder.string(), false);
    if (added) {
        auto id = platform::file_system_id(folder);
        it->second = id && *id != *phase.staging_fs;
    }
    return it->second;
}

} // namespace

namespace {

// One group of verified files being installed: each content's staging file
// and the copies made for its further destinations, in the order they are
// renamed into place. Copies not renamed into place go, whatever ends the
// group.
class InstallGroup {
public:
    explicit InstallGroup(Phase& phase) : m_phase(phase) {}
    InstallGroup(const InstallGroup&) = delete;
    InstallGroup& operator=(const InstallGroup&) = delete;
    ~InstallGroup() {
        for (std::size_t i = m_moved; i < m_moves.size(); ++i) {
            if (m_moves[i].copy) {
                std::error_code ignored;
                fs::remove(m_moves[i].from, ignored);
            }
        }
    }

    // Takes the verified files that may be installed now; false when none may.
    bool take();
    // Gives each destination beyond a content's first a copy of its own.
    Result<void> copy_for_further_destinations();
    // Marks the game executable runnable and puts every file's content on disk.
    Result<void> make_durable();
    // Makes the folders and renames the files into place, then flushes the
    // folders that changed: what was renamed before a failure stays.
    Result<void> rename_into_place();
    // Counts each content whose every destination was installed.
    void count();

private:
    struct Move {
        fs::path from;
        const DownloadItem* item;
        bool copy; // made for this group, removed if it is not installed
    };
    // The first of moves[0, ready) that cannot be placed, as the failure.
    Result<void> make_folders(std::size_t& ready);
    Result<void> place(const Move& move);
    const std::string& first_path() const { return m_pending.front().content->entry().path; }

    Phase& m_phase;
    std::vector<Verified> m_pending;
    std::vector<Move> m_moves;
    std::size_t m_moved = 0;
};

bool InstallGroup::take() {
    if (!m_phase.held) {
        m_pending = std::exchange(m_phase.verified, {});
        return true;
    }
    // Files a file still being put together copies from wait for it.
    auto kept = std::stable_partition(m_phase.verified.begin(), m_phase.verified.end(),
                                      [&](const Verified& v) { return !m_phase.held(*v.content); });
    m_pending.assign(std::make_move_iterator(m_phase.verified.begin()), std::make_move_iterator(kept));
    m_phase.verified.erase(m_phase.verified.begin(), kept);
    return !m_pending.empty();
}

Result<void> InstallGroup::copy_for_further_destinations() {
    for (const auto& [content, part, announce] : m_pending) {
        for (std::size_t i = 1; i < content->items.size(); ++i) {
            const DownloadItem& item = *content->items[i];
            fs::path copy = m_phase.staging / fmt::format("{}.{}{}", content->entry().sha256, i, COPY_SUFFIX);
            std::error_code ec;
            fs::copy_file(part, copy, fs::copy_options::overwrite_existing, ec);
            m_moves.push_back({copy, &item, true});
            if (ec)
                return platform::os_error(ec.value()).context(fmt::format("updating {}", item.entry->path));
        }
        m_moves.push_back({part, content->items.front(), false});
    }
    return {};
}

Result<void> InstallGroup::make_durable() {
    std::vector<fs::path> sources;
    for (const auto& move : m_moves) {
        // The game executable must be runnable once installed; the bit is
        // set before the rename so that it arrives together with the content.
        if (is_game_executable_path(move.item->entry->path)) {
            std::error_code ec;
            fs::permissions(move.from, fs::perms::owner_exec, fs::perm_options::add, ec);
            if (ec)
                return platform::os_error(ec.value()).context(fmt::format("updating {}", move.item->entry->path));
        }
        sources.push_back(move.from);
    }
    // The content must be on disk before the new names are, or a power cut
    // could leave an empty or partial file under a destination's name.
    if (auto synced = platform::sync_files(sources); !synced)
        return std::move(synced).error().context(fmt::format("updating {}", first_path()));
    return {};
}

Result<void> InstallGroup::make_folders(std::size_t& ready) {
    // Every folder the group needs is made, and named durably, before the
    // first rename: flushing a folder for a later file would make the
    // renames already done into its parent durable while the staging folder
    // still names their sources, and a power cut would then bring staging
    // files of installed contents back.
    ready = m_moves.size();
    for (std::size_t i = 0; i < m_moves.size(); ++i) {
        const fs::path& dest = m_moves[i].item->dest;
        if (!dest.has_parent_path())
            continue;
        if (auto made = platform::create_folders_durably(dest.parent_path()); !made) {
            ready = i;
            return install_failure(std::move(made).error(), m_moves[i].item->entry->path, dest);
        }
    }
    return {};
}

Result<void> InstallGroup::place(const Move& move) {
    const fs::path& dest = move.item->dest;
    Result<void> placed;
    if (dest.has_parent_path() && on_other_file_system(m_phase, dest.parent_path())) {
        placed = install_across(move.from, dest, *move.item->entry);
    } else if (auto renamed = platform::replace_file(move.from, dest); !renamed) {
        placed = std::move(renamed).error().context(fmt::format("cannot replace {}", dest.string()));
    }
    if (!placed) {
        // The staging file stays, verified: the next check installs it
        // without fetching it again.
        return install_failure(std::move(placed).error(), move.item->entry->path, dest);
    }
    return {};
}

Result<void> InstallGroup::rename_into_place() {
    std::size_t ready = 0;
    Result<void> result = make_folders(ready);
    std::vector<fs::path> folders;
    for (std::size_t i = 0; i < ready; ++i) {
        if (auto placed = place(m_moves[i]); !placed) {
            result = std::move(placed);
            break;
        }
        ++m_moved;
        const fs::path& dest = m_moves[i].item->dest;
        if (dest.has_parent_path() && std::find(folders.begin(), folders.end(), dest.parent_path()) == folders.end())
            folders.push_back(dest.parent_path());
    }
    // The staging folder, which the installed files left, is flushed before
    // any folder that received them: a power cut in between loses a
    // verified file not yet installed (its destination keeps the old file,
    // and the next check fetches it again), but never leaves a staging file
    // beside the content it was installed as. All of it is on disk before
    // the run says the files are installed.
    if (m_moved > 0)
        folders.insert(folders.begin(), m_phase.staging);
    for (const auto& folder : folders) {
        if (auto flushed = flush_folder(folder); !flushed && result)
            result = std::move(flushed).error().context(fmt::format("updating {}", first_path()));
    }
    return result;
}

void InstallGroup::count() {
    // Content by content, in the order moved.
    std::size_t index = 0;
    for (const auto& [content, part, announce] : m_pending) {
        std::size_t count = content->items.size();
        if (index + count > m_moved)
            break;
        index += count;
        count_installed(m_phase, *content);
        if (announce)
            m_phase.reporter.send(m_phase.updating());
    }
}

} // namespace

Result<void> install_verified(Phase& phase) {
    if (phase.verified.empty())
        return {};
    InstallGroup group(phase);
    if (!group.take())
        return {};
    if (auto copied = group.copy_for_further_destinations(); !copied)
        return copied;
    if (auto durable = group.make_durable(); !durable)
        return durable;
    Result<void> result = group.rename_into_place();
    group.count();
    return result;
}

Result<void> install_when_due(Phase& phase) {
    if (phase.verified.empty())
        return {};
    if (phase.verified.size() < INSTALL_GROUP &&
        std::chrono::steady_clock::now() - phase.oldest_verified < INSTALL_DELAY)
        return {};
    return install_verified(phase);
}

} // namespace download

} // namespace launcher
