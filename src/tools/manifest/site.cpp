// Publishing a release as a static site: chunks, whole files, signature,
// manifest.

#include "tools/manifest/site.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "engine/delta/chunk_codec.h"
#include "engine/delta/chunk_scan.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/sha256.h"
#include "platform/cpus.h"
#include "platform/file.h"
#include "platform/folder_lock.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "tools/manifest/client_files.h"

namespace launcher::tools {

namespace {

namespace fs = std::filesystem;

// The names the site keeps for itself at its root, beside the client's own paths. check_site_names
// refuses client files that would take them, and the same constants build the addresses written
// into the manifest, so a change to one here moves both the file and the rule that guards it.
constexpr std::string_view MANIFEST_FILE = "manifest.json";
constexpr std::string_view SIGNATURE_FILE = "manifest.json.sig";
constexpr std::string_view CHUNKS_FOLDER = "chunks";
constexpr std::string_view LAUNCHER_FOLDER = "launcher";

// Whole files are copied in pieces of this size.
constexpr std::size_t COPY_BUFFER = 1024 * 1024;

unsigned cores() { return platform::available_cpus(); }

// Runs task(i) for every i below `count` on `threads` threads, the caller's
// among them, each with a task of its own from make_task() (which may keep
// buffers and open files from one i to the next). Stops handing out work at
// the first failure and gives that failure.
template <typename MakeTask>
Result<void> run_pool(std::size_t count, unsigned threads, MakeTask make_task) {
    // Shared by all the workers: the next index to hand out. It may end a little above `count`,
    // since each worker takes one index too many before it stops; only indexes below `count` reach
    // a task.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::optional<Error> error;
    auto work = [&] {
        // Made once for each thread and never shared, so a task may change its own buffers or open
        // file without a lock. Whatever it captures by reference is shared.
        auto task = make_task();
        // `failed` is read before an index is taken, so no new work starts once a failure is seen.
        // Tasks already running on other threads still finish.
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
            if (Result<void> done = task(i); !done) {
                std::lock_guard lock(mutex);
                // Keeps the failure that gets the lock first, which need not be the one with the
                // lowest index; later ones are dropped.
                if (!error)
                    error = std::move(done).error();
                failed = true;
            }
        }
    };
    {
        // The pool has a block of its own because a jthread joins when it is destroyed: at the
        // closing brace every worker is done, and `error` can then be read without the mutex.
        std::vector<std::jthread> pool;
        // Counts from 1 because the caller is a worker too. With 8 threads and 3 items, two
        // threads are started and the caller makes three; with no items none is started, and the
        // result is success.
        for (unsigned t = 1; t < std::min<std::size_t>(threads, count); ++t)
            pool.emplace_back(work);
        work();
    }
    if (error)
        return std::move(*error);
    return {};
}

// Whether `inner` is `outer` or lies below it, after resolving links and
// dots as far as the paths exist.
bool lies_in(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
    // For an outer /srv/client, the inner /srv/client/site gives "site" and /srv/client itself
    // gives ".", both inside; /srv/other gives "../other", which is outside. An empty result means
    // that no relative path exists, and counts as outside.
    const fs::path rel = a.lexically_relative(b);
    return !rel.empty() && *rel.begin() != "..";
}

// A client file where the site keeps a file of its own would be replaced by
// it, or replace it, on every server.
Result<void> check_site_names(const std::vector<ManifestFile>& files, bool launchers) {
    // Compares the form destination_key gives, not the path as written. Called before the client
    // is scanned, so a clash costs no reading and writes nothing.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto key = destination_key(files[i].path);
        if (!key)
            continue; // validate_manifest names the fault
        // The first part of the path, or all of it when there is no slash: a plain file named
        // "chunks" is refused as well as "chunks/a.dat", since the site needs a folder there.
        const std::string_view top = std::string_view(*key).substr(0, key->find('/'));
        if (top == CHUNKS_FOLDER)
            return Error::msg(fmt::format("files[{}].path {} lies in the folder chunks, which the site keeps for "
                                          "its chunks",
                                          i, quote_path(files[i].path)));
        // Reserved only when this release has launchers to publish; without them the client may
        // have a folder of that name.
        if (launchers && top == LAUNCHER_FOLDER)
            return Error::msg(fmt::format("files[{}].path {} lies in the folder launcher, which the site keeps for "
                                          "the launcher's releases",
                                          i, quote_path(files[i].path)));
        // The whole key is compared, so only a file at the root clashes: "data/manifest.json" is
        // allowed. The signature's name is refused for unsigned releases too.
        if (*key == MANIFEST_FILE || *key == SIGNATURE_FILE)
            return Error::msg(fmt::format("files[{}].path {} is where the site keeps its manifest", i,
                                          quote_path(files[i].path)));
    }
    return {};
}

// A digest starting "ab12" lies at chunks/ab/ab12….zst. The two-character folders spread the files
// out, and remove_leftovers relies on this depth: a change to the layout must change its depth
// test too.
fs::path chunk_file(const fs::path& site, std::string_view sha256) {
    return site / CHUNKS_FOLDER / sha256.substr(0, 2) / fmt::format("{}.zst", sha256);
}

// A file a killed run was writing: write_file_atomic's temporary name,
// hidden and ending in ".tmp". Chunk files are never hidden.
bool is_leftover_temporary(const fs::path& name) {
    const auto text = name.filename().u8string();
    // Longer than 5 means at least one character between the leading dot and ".tmp".
    return text.size() > 5 && text.front() == u8'.' && text.ends_with(u8".tmp");
}

// The client's files cut into chunks: each file's size, digest and chunks
// (none below the smallest chunk, compressed sizes not yet known), with
// where each chunk lies.
struct Release {
    Manifest manifest;
    // Runs parallel to manifest.files: cuts[f][c] describes the same chunk as
    // manifest.files[f].chunks[c], and adds the offset, which the manifest's chunk does not get.
    // It is empty for a file that is published only whole. write_chunks keeps pointers and string
    // views into it, so it must not be changed while that runs.
    std::vector<std::vector<FileChunk>> cuts;
};

// Takes the list by value and fills in each file's size, digest and chunks before moving it into
// the manifest. The launchers are left out here; publish_site adds them.
Result<Release> scan_client(const fs::path& client, std::vector<ManifestFile> files, const SiteOptions& options) {
    Release release;
    // Sized before the pool starts, so that each task writes only its own files[i] and cuts[i] and
    // none needs a lock.
    release.cuts.resize(files.size());
    // At least one thread and at most eight, however many cores there are: 32 cores still give 8.
    auto scanned = run_pool(files.size(), std::clamp(cores(), 1u, 8u), [&] {
        return [&](std::size_t i) -> Result<void> {
            const fs::path path = client / path_from_utf8(files[i].path);
            auto scan = scan_file(path, options.limits, WholeDigest::Take);
            if (!scan)
                return std::move(scan).error().context(fmt::format("cannot read {}", path.string()));
            files[i].size = scan->size;
            files[i].sha256 = std::move(*scan->sha256);
            // A file of exactly the minimum size gets chunks; one byte less and it has none, so
            // clients can take it only whole.
            if (scan->size >= options.limits.min) {
                // The compressed size is a stand-in until the chunk is
                // compressed: a size the rules accept.
                for (const FileChunk& cut : scan->chunks)
                    files[i].chunks.push_back({cut.sha256, cut.size, cut.size});
                release.cuts[i] = std::move(scan->chunks);
            }
            return {};
        };
    });
    if (!scanned)
        return std::move(scanned).error();
    Manifest& manifest = release.manifest;
    manifest.version = options.version;
    manifest.serial = options.serial;
    manifest.expires = options.expires;
    manifest.baseUrl = options.base_url;
    manifest.files = std::move(files);
    manifest.chunking = ManifestChunking{std::string(CHUNK_ALGORITHM), options.limits.min, options.limits.avg,
                                         options.limits.max};
    if (options.base_url) {
        std::string base = *options.base_url;
        // Drops every trailing slash so that the joined address has just one: a base ending in
        // "game//" gives "game/chunks". baseUrl itself stays in the manifest as it was given.
        while (base.ends_with('/'))
            base.pop_back();
        manifest.chunkBaseUrl = fmt::format("{}/{}", base, CHUNKS_FOLDER);
    }
    manifest.mirrors = options.mirrors;
    // The loop copies each mirror because it trims it. chunkMirrors gets one entry for each
    // mirror, in the same order.
    for (std::string base : options.mirrors) {
        while (base.ends_with('/'))
            base.pop_back();
        manifest.chunkMirrors.push_back(fmt::format("{}/{}", base, CHUNKS_FOLDER));
    }
    return release;
}

// Takes a set, so a folder shared by many files is made once. Callers run this before their pool
// starts, and the workers then find their folders in place.
Result<void> create_folders(const std::set<fs::path>& folders) {
    for (const auto& folder : folders)
        if (auto made = platform::create_folders_durably(folder); !made)
            return std::move(made).error().context(fmt::format("cannot create {}", folder.string()));
    return {};
}

// One chunk of the release, however many times it occurs.
struct SiteChunk {
    // The index of the first client file that holds the chunk; the chunk is read from there even
    // when other files hold it too.
    std::size_t file;
    // Points into Release::cuts, which has to outlive this and stay unmoved.
    const FileChunk* cut;
    std::uint64_t compressed = 0; // the size of its chunk file
};

// Reads chunks of client files back by offset, keeping the last file open.
class ChunkReader {
public:
    // Keeps references, not copies: the client path and the manifest must outlive the reader. Each
    // pool thread has a reader of its own, as the open file and the buffer are changed by every
    // read.
    explicit ChunkReader(const fs::path& client, const Manifest& manifest) : m_client(client), m_manifest(manifest) {}

    // The bytes of `chunk`, checked against its digest.
    Result<std::span<const std::byte>> read(const SiteChunk& chunk) {
        // The span it returns looks into m_buffer and holds only until the next call.
        const fs::path path = m_client / path_from_utf8(m_manifest.files[chunk.file].path);
        // Chunks are handed out in file order, so a thread often stays in one file from one call
        // to the next and need not open it again.
        if (!m_file || m_open != chunk.file) {
            auto file = platform::File::open(path, platform::OpenMode::Read);
            if (!file)
                return std::move(file).error().context(fmt::format("cannot read {}", path.string()));
            m_file = std::move(*file);
            m_open = chunk.file;
        }
        m_buffer.resize(chunk.cut->size);
        std::span<std::byte> rest(m_buffer);
        // Needed even when the file is already open: other threads take chunks in between, so this
        // one need not follow the last one read.
        auto seek = m_file->seek(chunk.cut->offset);
        if (!seek)
            return std::move(seek).error().context(fmt::format("cannot read {}", path.string()));
        while (!rest.empty()) {
            auto n = m_file->read(rest);
            if (!n)
                return std::move(n).error().context(fmt::format("cannot read {}", path.string()));
            if (*n == 0)
                break;
            rest = rest.subspan(*n);
        }
        // The client folder is not locked, and time has passed since the scan. A file that has
        // become shorter leaves `rest` non-empty, and one with other bytes fails the digest; both
        // stop the publish before a chunk file is written under a name that does not match its
        // content.
        Sha256 sha;
        sha.update(m_buffer);
        if (!rest.empty() || sha.finish_hex() != chunk.cut->sha256)
            return Error::msg(fmt::format("{} changed while it was published", path.string()));
        return std::span<const std::byte>(m_buffer);
    }

private:
    const fs::path& m_client;
    const Manifest& m_manifest;
    std::optional<platform::File> m_file;
    // Means something only while m_file is set; its starting 0 is also a real file index, which is
    // why read tests m_file first.
    std::size_t m_open = 0;
    std::vector<std::byte> m_buffer;
};

// Removes what a killed run left among the chunks.
Result<std::size_t> remove_leftovers(const fs::path& chunks) {
    std::size_t removed = 0;
    std::error_code ec;
    // A first publish has no chunks folder yet, which counts as nothing to remove.
    if (!fs::is_directory(chunks, ec))
        return removed;
    // Gathered first and removed after the walk, so that the folders do not change under the
    // iterator.
    std::vector<fs::path> leftovers;
    for (fs::recursive_directory_iterator it(chunks, ec), end; !ec && it != end; it.increment(ec))
        if (it.depth() == 1 && is_leftover_temporary(it->path()))
            leftovers.push_back(it->path());
    if (ec)
        return platform::os_error(ec.value()).context(fmt::format("cannot list {}", chunks.string()));
    for (const auto& path : leftovers) {
        if (auto gone = platform::remove_file(path); !gone)
            return std::move(gone).error().context(fmt::format("cannot remove {}", path.string()));
        ++removed;
    }
    return removed;
}

// What the site holds for one chunk: its file's length when the file is the
// chunk, or why it is not (nothing when there is no file).
struct KeptChunk {
    // At most one of the two is set: a length lets the file stay, a reason in `spoilt` has it
    // written again, and neither means that it must be written for the first time.
    std::optional<std::uint64_t> length;
    std::optional<std::string> spoilt;
};

// Whether the chunk file at `path` holds `cut`: at most zstd_bound of its
// size, decoding to exactly its bytes. Gives the file's length, or why not.
Result<std::uint64_t> check_chunk_file(const fs::path& path, const FileChunk& cut, std::vector<std::byte>& packed,
                                       std::vector<std::byte>& plain) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file)
        return std::move(file).error();
    // One byte more than the bound, to tell a file that just fits from one that is too long
    // without reading all of it. If the bound were 1000, the buffer would take 1001: a file of
    // 1000 leaves one byte free, and a longer one fills the buffer and is refused.
    packed.resize(zstd_bound(cut.size) + 1);
    std::span<std::byte> rest(packed);
    while (!rest.empty()) {
        auto n = file->read(rest);
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            break;
        rest = rest.subspan(*n);
    }
    const std::size_t length = packed.size() - rest.size();
    if (length == 0 || rest.empty())
        return Error::msg(length == 0 ? "it is empty" : "it is longer than zstd's bound for the chunk");
    plain.resize(cut.size);
    if (auto decoded = decompress_chunk(std::span(packed).first(length), plain); !decoded)
        return std::move(decoded).error();
    // The digest is of the plain bytes, so a chunk file counts however it was compressed, as long
    // as it decodes to the right content.
    Sha256 sha;
    sha.update(plain);
    if (sha.finish_hex() != cut.sha256)
        return Error::msg("its bytes do not match its digest");
    return length;
}

// Checks every chunk file the site already holds, on a pool: each is read
// and decoded, at the speed of the disk and of zstd's decoder.
std::vector<KeptChunk> check_kept_chunks(const fs::path& site, const std::vector<SiteChunk>& chunks) {
    // One slot for each chunk, made in advance; each task writes only its own, so there is no
    // lock.
    std::vector<KeptChunk> kept(chunks.size());
    auto checked = run_pool(chunks.size(), cores(), [&] {
        // The two buffers belong to the thread's task and are used again from chunk to chunk.
        return [&, packed = std::vector<std::byte>(), plain = std::vector<std::byte>()](std::size_t c) mutable
               -> Result<void> {
            const fs::path path = chunk_file(site, chunks[c].cut->sha256);
            std::error_code ec;
            // symlink_status looks at the link itself, so a link leading nowhere counts as
            // present, fails to open and is reported as spoilt rather than as missing.
            if (!fs::exists(fs::symlink_status(path, ec)))
                return {};
            if (auto length = check_chunk_file(path, *chunks[c].cut, packed, plain))
                kept[c].length = *length;
            else
                kept[c].spoilt = fmt::format("{:#}", length.error());
            return {};
        };
    });
    (void)checked; // the tasks never fail: a file that cannot be read is spoilt
    return kept;
}

// Writes the chunks the site lacks, and gives every chunk its compressed
// size: the length of its chunk file, new or kept.
Result<void> write_chunks(const fs::path& client, const fs::path& site, Release& release, SiteSummary& summary) {
    std::vector<SiteChunk> chunks;
    // From digest to index in `chunks`. The keys are views of the digests in release.cuts.
    std::unordered_map<std::string_view, std::size_t> by_digest;
    // Keeps the first occurrence of each digest. If file 0 holds A and B and file 1 holds B and C,
    // `chunks` becomes A, B, C, with B read from file 0.
    for (std::size_t f = 0; f < release.cuts.size(); ++f)
        for (const FileChunk& cut : release.cuts[f])
            if (by_digest.try_emplace(cut.sha256, chunks.size()).second)
                chunks.push_back({f, &cut});
    summary.chunks = chunks.size();

    // A chunk file is kept only when it decodes to the chunk it is named
    // after; a spoilt one is written again, and said so.
    std::vector<std::size_t> missing;
    auto kept = check_kept_chunks(site, chunks);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        if (kept[c].length) {
            chunks[c].compressed = *kept[c].length;
            continue;
        }
        // Holds indexes into `chunks`, each at most once, which lets the writers below change
        // their own entries at the same time.
        missing.push_back(c);
        if (kept[c].spoilt) {
            fmt::print(stderr, "korvane-manifest: {} in the site is spoilt ({}); writing it again\n",
                       chunk_file(site, chunks[c].cut->sha256).string(), *kept[c].spoilt);
            ++summary.chunks_spoilt;
        }
    }
    // The digests' first two characters decide the folder, so thousands of chunks need at most 256
    // of them.
    std::set<fs::path> folders;
    for (std::size_t c : missing)
        folders.insert(chunk_file(site, chunks[c].cut->sha256).parent_path());
    if (auto made = create_folders(folders); !made)
        return made;

    std::uint64_t bytes_in = 0;
    for (std::size_t c : missing)
        bytes_in += chunks[c].cut->size;
    // The slow part of publishing, at a few MB/s a core: say what it waits for.
    if (!missing.empty())
        fmt::print(stderr, "korvane-manifest: compressing {} new chunks ({} bytes) on {} threads\n", missing.size(),
                   bytes_in, std::min<std::size_t>(cores(), missing.size()));
    std::atomic<std::uint64_t> bytes_out{0};
    auto written = run_pool(missing.size(), cores(), [&] {
        return [&, reader = ChunkReader(client, release.manifest)](std::size_t i) mutable -> Result<void> {
            // The reference is to an entry no other task has, so setting its compressed size needs
            // no lock; only the byte total is shared, and that is atomic.
            SiteChunk& chunk = chunks[missing[i]];
            auto bytes = reader.read(chunk);
            if (!bytes)
                return std::move(bytes).error();
            auto compressed = compress_chunk(*bytes);
            if (!compressed)
                return std::move(compressed).error();
            const fs::path path = chunk_file(site, chunk.cut->sha256);
            const std::string_view data(reinterpret_cast<const char*>(compressed->data()), compressed->size());
            if (auto saved = platform::write_file_atomic(path, data); !saved)
                return std::move(saved).error().context(fmt::format("cannot write {}", path.string()));
            chunk.compressed = compressed->size();
            bytes_out += compressed->size();
            return {};
        };
    });
    // Chunk files finished before the failure stay in the site. The next publish checks them and
    // keeps the good ones, so that work is not done twice.
    if (!written)
        return written;
    summary.chunks_written = missing.size();
    summary.chunk_bytes_in = bytes_in;
    summary.chunk_bytes_out = bytes_out;

    // Replaces the sizes scan_client put in for the time being. Goes over every occurrence, not
    // only the first, so a chunk found in three files gets the same compressed size in all three
    // places.
    for (std::size_t f = 0; f < release.cuts.size(); ++f)
        for (std::size_t c = 0; c < release.cuts[f].size(); ++c)
            release.manifest.files[f].chunks[c].compressedSize =
                chunks[by_digest.at(release.cuts[f][c].sha256)].compressed;
    return {};
}

// Copies `from` to `to` atomically, checking that the copy is the content
// `file` describes.
Result<void> copy_whole_file(const fs::path& from, const fs::path& to, const ManifestFile& file) {
    return platform::write_file_atomic_from(to, [&](platform::File& out) -> Result<void> {
        auto in = platform::File::open(from, platform::OpenMode::Read);
        if (!in)
            return std::move(in).error().context(fmt::format("cannot read {}", from.string()));
        std::vector<std::byte> buffer(COPY_BUFFER);
        Sha256 sha;
        std::uint64_t copied = 0;
        for (;;) {
            auto n = in->read(buffer);
            if (!n)
                return std::move(n).error().context(fmt::format("cannot read {}", from.string()));
            if (*n == 0)
                break;
            const std::span<const std::byte> piece(buffer.data(), *n);
            sha.update(piece);
            copied += *n;
            if (auto put = out.write_all(piece); !put)
                return put;
        }
        // Checked inside the callback, so a mismatch is returned to write_file_atomic_from as a
        // failure of the write. An empty file passes with 0 bytes copied and the digest of no
        // bytes.
        if (copied != file.size || sha.finish_hex() != file.sha256)
            return Error::msg(fmt::format("{} changed while it was published", from.string()));
        return {};
    });
}

// Puts each client file whole where the manifest's address leads, unless
// the same content is there already.
Result<void> write_whole_files(const fs::path& client, const fs::path& site, const Manifest& manifest,
                               SiteSummary& summary) {
    std::set<fs::path> folders;
    // Every path must be one that safe_join accepts, because its result is used here and below
    // without a test. publish_site has put the manifest through check_installable before it calls
    // this.
    for (const auto& file : manifest.files)
        folders.insert(safe_join(site, file.path)->parent_path());
    if (auto made = create_folders(folders); !made)
        return made;
    std::atomic<std::size_t> written{0};
    auto copied = run_pool(manifest.files.size(), std::clamp(cores(), 1u, 8u), [&] {
        return [&](std::size_t i) -> Result<void> {
            const ManifestFile& file = manifest.files[i];
            const fs::path to = *safe_join(site, file.path);
            std::error_code ec;
            // The size is compared first because it is cheap; only a file of the right length is
            // read and hashed. One that cannot be hashed is copied again.
            if (fs::is_regular_file(to, ec) && fs::file_size(to, ec) == file.size && !ec) {
                auto there = hash_file(to);
                if (there && *there == file.sha256)
                    return {};
            }
            if (auto saved = copy_whole_file(client / path_from_utf8(file.path), to, file); !saved)
                return std::move(saved).error().context(fmt::format("cannot write {}", to.string()));
            ++written;
            return {};
        };
    });
    summary.files_written = written;
    return copied;
}

// Puts each launcher program where its record's default address leads,
// unless the site holds it already (its name is its digest).
Result<void> write_launchers(const fs::path& site, const std::vector<LauncherFile>& launchers,
                             SiteSummary& summary) {
    for (const LauncherFile& launcher : launchers) {
        // The address contains the digest, but what lies there is still hashed before it is kept.
        const fs::path to = *safe_join(site, launcher_path(launcher.release));
        std::error_code ec;
        if (fs::is_regular_file(to, ec) && fs::file_size(to, ec) == launcher.release.size && !ec) {
            auto there = hash_file(to);
            if (there && *there == launcher.release.sha256)
                continue;
        }
        if (auto made = platform::create_folders_durably(to.parent_path()); !made)
            return std::move(made).error().context(fmt::format("cannot create {}", to.parent_path().string()));
        // Writes the bytes read_launcher_files took into memory, not the source file again, so
        // they are the ones its record was made from.
        if (auto saved = platform::write_file_atomic(to, launcher.bytes); !saved)
            return std::move(saved).error().context(fmt::format("cannot write {}", to.string()));
        ++summary.launchers_written;
    }
    summary.launchers = launchers.size();
    return {};
}

} // namespace

// Gives the exact text that is both signed and written. Every optional field ends with a comma,
// which is right only because "files" always follows them; a new field has to go before it.
std::string site_manifest_text(const Manifest& manifest) {
    // Quotes and escapes through the JSON library, whose dump throws on text that is not UTF-8.
    // That is why publish_site checks the version and the addresses first.
    auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
    std::string out = "{\n";
    if (manifest.version)
        out += fmt::format("  \"version\": {},\n", quoted(*manifest.version));
    if (manifest.serial)
        out += fmt::format("  \"serial\": {},\n", *manifest.serial);
    if (manifest.expires)
        out += fmt::format("  \"expires\": {},\n", quoted(*manifest.expires));
    if (manifest.baseUrl)
        out += fmt::format("  \"baseUrl\": {},\n", quoted(*manifest.baseUrl));
    if (manifest.chunking)
        out += fmt::format("  \"chunking\": {{\"algorithm\": {}, \"min\": {}, \"avg\": {}, \"max\": {}}},\n",
                           quoted(manifest.chunking->algorithm), manifest.chunking->min, manifest.chunking->avg,
                           manifest.chunking->max);
    if (manifest.chunkBaseUrl)
        out += fmt::format("  \"chunkBaseUrl\": {},\n", quoted(*manifest.chunkBaseUrl));
    // An empty list leaves its field out altogether.
    auto list = [&](std::string_view name, const std::vector<std::string>& urls) {
        if (urls.empty())
            return;
        out += fmt::format("  \"{}\": [", name);
        for (std::size_t i = 0; i < urls.size(); ++i)
            out += fmt::format("{}{}", i ? ", " : "", quoted(urls[i]));
        out += "],\n";
    };
    list("mirrors", manifest.mirrors);
    list("chunkMirrors", manifest.chunkMirrors);
    if (!manifest.launcher.empty()) {
        out += "  \"launcher\": {";
        for (std::size_t i = 0; i < manifest.launcher.size(); ++i) {
            const LauncherRelease& r = manifest.launcher[i];
            out += fmt::format("{}\n    {}: {{\"version\": {}, \"size\": {}, \"sha256\": {}", i ? "," : "",
                               quoted(r.platform), quoted(r.version), r.size, quoted(r.sha256));
            if (r.url)
                out += fmt::format(", \"url\": {}", quoted(*r.url));
            out += "}";
        }
        out += "\n  },\n";
    }
    out += "  \"files\": [";
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        out += fmt::format("{}\n    {{\"path\": {}, \"size\": {}, \"sha256\": {}", i ? "," : "", quoted(file.path),
                           file.size, quoted(file.sha256));
        if (file.url)
            out += fmt::format(", \"url\": {}", quoted(*file.url));
        if (!file.chunks.empty()) {
            out += ", \"chunks\": [";
            for (std::size_t c = 0; c < file.chunks.size(); ++c) {
                const ManifestChunk& chunk = file.chunks[c];
                // Each chunk is an array of digest, size and compressed size, in that order. The
                // digest goes between bare quotes, as hex digits need no escaping.
                out += fmt::format("{}\n      [\"{}\", {}, {}]", c ? "," : "", chunk.sha256, chunk.size,
                                   chunk.compressedSize);
            }
            out += "]";
        }
        out += "}";
    }
    out += manifest.files.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

// Checks everything it can before it changes the site, then writes under a lock in a fixed order:
// chunks, whole files, launchers, signature, manifest. A failure at any step returns at once and
// leaves in place what is already written, for the next run to check and keep.
Result<SiteSummary> publish_site(const fs::path& client, const fs::path& site, const SiteOptions& options) {
    for (const auto* text : {&options.version, &options.base_url})
        if (*text && !is_valid_utf8(**text))
            return Error::msg(fmt::format("{} is not valid UTF-8", text == &options.version ? "the version" : "the base URL"));
    for (const auto& mirror : options.mirrors)
        if (!is_valid_utf8(mirror))
            return Error::msg("a mirror is not valid UTF-8");
    std::error_code ec;
    if (!fs::is_directory(client, ec))
        return Error::msg(fmt::format("{} is not a folder", client.string()));
    // Tested both ways round. A site inside the client folder would be listed as client files at
    // the next publish, and a client inside the site could be written over by its own release.
    if (lies_in(site, client) || lies_in(client, site))
        return Error::msg(fmt::format("the site {} and the client folder {} must lie apart, neither in the other",
                                      site.string(), client.string()));

    // The names are checked before a byte is read, and the whole release
    // before a byte is written.
    auto files = list_client_files(client);
    if (!files)
        return std::move(files).error();
    auto refused = [](Error error) { return std::move(error).context("the client folder cannot be published"); };
    {
        // A copy of the list with placeholder digests, so that the rules for paths can be applied
        // while the real digests are still unknown.
        Manifest names;
        names.files = *files;
        for (auto& file : names.files)
            file.sha256.assign(64, '0');
        if (auto valid = check_installable(names); !valid)
            return refused(std::move(valid).error());
        if (auto valid = check_site_names(names.files, !options.launchers.empty()); !valid)
            return refused(std::move(valid).error());
    }
    std::optional<SigningKey> key;
    // Loaded before the scan, so that a missing or unreadable key is reported at once and not
    // after the whole client has been read.
    if (options.sign_key) {
        auto loaded = load_signing_key(*options.sign_key);
        if (!loaded)
            return std::move(loaded).error();
        key.emplace(std::move(*loaded));
    }
    auto release = scan_client(client, std::move(*files), options);
    if (!release)
        return std::move(release).error();
    Manifest& manifest = release->manifest;
    for (const LauncherFile& launcher : options.launchers)
        manifest.launcher.push_back(launcher.release);
    // Runs with the launchers added and the real sizes and digests, but with each chunk's
    // compressed size still set to its plain size.
    if (auto valid = check_installable(manifest); !valid)
        return refused(std::move(valid).error());

    SiteSummary summary;
    summary.files = manifest.files.size();
    for (const auto& file : manifest.files)
        summary.bytes += file.size;

    // The first change made on disk. The folder has to exist before it can be locked.
    if (auto made = platform::create_folders_durably(site); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", site.string()));
    // Two ways to go without the lock: an error when it cannot be tried, and an empty result when
    // another publish holds it. Once taken, it is held until this function returns.
    auto lock = platform::FolderLock::try_acquire(site);
    if (!lock)
        return std::move(lock).error().context(fmt::format("cannot lock {}", site.string()));
    if (!*lock)
        return Error::msg(fmt::format("another publish into {} is running", site.string()));
    auto removed = remove_leftovers(site / CHUNKS_FOLDER);
    if (!removed)
        return std::move(removed).error();
    summary.leftovers_removed = *removed;

    // Has to come before the text is made, as it fills in the compressed sizes the manifest
    // states.
    if (auto written = write_chunks(client, site, *release, summary); !written)
        return std::move(written).error();
    // Checked again because the compressed sizes are now the real ones.
    if (auto valid = check_installable(manifest); !valid)
        return refused(std::move(valid).error());
    // Made once; the signature covers this very string and the same string is written below.
    // Making it anew, or changing it in between, would break the signature.
    const std::string text = site_manifest_text(manifest);

    if (auto written = write_whole_files(client, site, manifest, summary); !written)
        return std::move(written).error();
    if (auto written = write_launchers(site, options.launchers, summary); !written)
        return std::move(written).error();
    const fs::path signature_file = site / SIGNATURE_FILE;
    if (key) {
        if (auto saved = platform::write_file_atomic(signature_file, key->sign(text)); !saved)
            return std::move(saved).error().context(fmt::format("cannot write {}", signature_file.string()));
    } else if (fs::exists(fs::symlink_status(signature_file, ec))) {
        // It signs an earlier release: a launcher with the key would take
        // the pair for a forgery rather than for an unsigned release.
        if (auto gone = platform::remove_file(signature_file); !gone)
            return std::move(gone).error().context(fmt::format("cannot remove {}", signature_file.string()));
        summary.signature_removed = true;
    }
    // Written last, when every chunk, file and launcher it names is in the site. A publish that
    // fails earlier leaves the manifest.json that was there.
    const fs::path manifest_file = site / MANIFEST_FILE;
    if (auto saved = platform::write_file_atomic(manifest_file, text); !saved)
        return std::move(saved).error().context(fmt::format("cannot write {}", manifest_file.string()));
    return summary;
}

} // namespace launcher::tools
