/*
 * Snapshots a folder tree at each flush and later works out which trees a power cut could leave.
 * The constructor stores the starting tree and installs a hook; the file layer then calls
 * on_flush, which hands folder and file flushes to the active recorder, and survivors() replays
 * the stored list under both models. One mutex guards the active pointer and the flush list, so
 * flushes from several threads fall into a single order.
 */
#include "support/power_cuts.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "support/test_bytes.h"

namespace launcher::test {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
PowerCuts* g_active = nullptr; // guarded by g_mutex

int on_flush(platform::FileOp op, const fs::path& path) {
    if (op != platform::FileOp::SyncFolder && op != platform::FileOp::SyncFiles && op != platform::FileOp::Sync)
        return 0;
    // Held through record(), which takes no lock itself, so snapshot and append are one step and
    // stop() cannot finish in between.
    std::lock_guard lock(g_mutex);
    if (g_active)
        g_active->record(op == platform::FileOp::SyncFolder, path);
    return 0;
}

const std::string FOLDER = "/";

// The tree below `root` now. A file that cannot be read (held open without
// sharing on Windows) counts with an empty digest.
Tree tree_of(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string key = it->path().lexically_relative(root).generic_string();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            tree.emplace(key, FOLDER);
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // An empty file still gets the digest of zero bytes, so an empty string stands only for an
        // unreadable one.
        tree[key] = in.bad() || !in.is_open() ? std::string() : sha256_hex(content);
    }
    return tree;
}

std::string parent_key(const std::string& key) { return fs::path(key).parent_path().generic_string(); }

} // namespace

PowerCuts::PowerCuts(fs::path root) : m_root(std::move(root)), m_before(tree_of(m_root)) {
    std::lock_guard lock(g_mutex);
    g_active = this;
    platform::set_file_fault_hook(&on_flush);
}

PowerCuts::~PowerCuts() { stop(); }

void PowerCuts::stop() {
    std::lock_guard lock(g_mutex);
    // A second call finds g_active no longer pointing here and does nothing; the recorded flushes
    // stay for survivors().
    if (g_active == this) {
        platform::set_file_fault_hook(nullptr);
        g_active = nullptr;
    }
}

void PowerCuts::record(bool of_folder, const fs::path& path) {
    Flush flush{{}, of_folder, tree_of(m_root)};
    if (of_folder) {
        fs::path folder = path.lexically_normal();
        // A trailing slash leaves an empty last element: "root/data/" becomes "root/data", whose
        // key is "data".
        if (!folder.has_filename())
            folder = folder.parent_path();
        const fs::path relative = folder.lexically_relative(m_root.lexically_normal());
        const std::string key = relative.generic_string();
        if (key.empty() || key.starts_with(".."))
            flush.of_folder = false; // outside the root: only the journal sees it
        else
            flush.folder = key == "." ? std::string() : key;
    }
    m_flushes.push_back(std::move(flush));
}

std::vector<PowerCuts::Survivor> PowerCuts::survivors() const {
    std::lock_guard lock(g_mutex);
    std::vector<Survivor> out;
    auto label = [&](std::string_view model, std::size_t cut) {
        if (cut == 0)
            return fmt::format("{}, before any flush", model);
        const Flush& flush = m_flushes[cut - 1];
        return fmt::format("{}, after flush {} of {}", model, cut,
                           flush.of_folder ? fmt::format("folder \"{}\"", flush.folder) : std::string("a file"));
    };
    for (std::size_t cut = 0; cut <= m_flushes.size(); ++cut)
        out.push_back({label("journal", cut), cut == 0 ? m_before : m_flushes[cut - 1].tree});

    for (std::size_t cut = 0; cut <= m_flushes.size(); ++cut) {
        // Each folder's names as its last flush before the cut saw them.
        auto listing_of = [&](const std::string& folder) {
            const Tree* source = &m_before;
            // The newest matching flush wins. The of_folder test matters because a file's flush
            // also has an empty folder, which would pass for the root.
            for (std::size_t i = 0; i < cut; ++i)
                if (m_flushes[i].of_folder && m_flushes[i].folder == folder)
                    source = &m_flushes[i].tree;
            Tree children;
            for (const auto& [key, digest] : *source)
                if (parent_key(key) == folder)
                    children.emplace(key, digest);
            return children;
        };
        // Walks down from the root, so a new folder that was flushed stays absent until its
        // parent's names are durable too. Example: a/x is renamed to b/x, then a is flushed, then
        // b. Cut 1 takes a's names from the new tree and b's from the old one, so x is in neither;
        // cut 2 has b/x.
        Tree tree;
        std::vector<std::string> folders{""};
        while (!folders.empty()) {
            const std::string folder = folders.back();
            folders.pop_back();
            for (const auto& [key, digest] : listing_of(folder)) {
                tree[key] = digest;
                if (digest == "/")
                    folders.push_back(key);
            }
        }
        out.push_back({label("strict", cut), std::move(tree)});
    }
    return out;
}

} // namespace launcher::test
