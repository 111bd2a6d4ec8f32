/*
 * Stages a patch run inside one temporary folder and records what came of it. Publishing writes
 * files, chunks and a manifest below `www`, which the server's handler answers from, and faults
 * and closed connections are handlers put in front of that folder. A check then builds a client
 * from the bench's current settings, runs the sync on the calling thread and returns its result
 * with the events it sent. Requests seen by the server and the captured log can be read
 * afterwards. Set up content, faults and settings before starting the check that should meet them.
 */
#include "support/patch_bench.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include <openssl/evp.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "base/log.h"
#include "engine/delta/chunk_codec.h"
#include "engine/manifest/manifest.h"

namespace launcher::test {

namespace fs = std::filesystem;

// A log sink that keeps every formatted line. The base sink holds its mutex
// while a line is written; `text` takes the same mutex, so the test's thread
// can read while a worker still logs.
class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return m_text;
    }

protected:
    // Runs with the base sink's mutex already held, so it must not lock again. The formatter ends
    // each line with a line break, which `log_lines` splits on.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        m_text.append(line.data(), line.size());
    }
    void flush_() override {}

private:
    std::string m_text;
};

std::string pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    // 7 and 251 share no factor, so all 251 values occur before any repeats. With seed 0 the bytes
    // start 3, 10, 17; position 36 gives 255 % 251 = 4. Seeds that differ by a multiple of 251
    // give the same bytes.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + 3 + seed) % 251);
    return data;
}

// Backslashes are the one thing escaped here, so paths and version must hold no quotes or control
// characters. A set `size` or `sha256` goes in as given, which lets a manifest contradict the
// content.
std::string manifest_json(const std::vector<Published>& files, std::optional<std::string> version) {
    std::string json = "{";
    if (version)
        json += fmt::format("\"version\": \"{}\", ", *version);
    json += "\"files\": [";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Published& file = files[i];
        std::string path;
        for (char c : file.path)
            path += c == '\\' ? std::string("\\\\") : std::string(1, c);
        json += fmt::format("{}\n  {{\"path\": \"{}\", \"size\": {}, \"sha256\": \"{}\"}}", i ? "," : "", path,
                            file.size.value_or(file.content.size()), file.sha256.value_or(sha256_hex(file.content)));
    }
    return json + "\n]}";
}

std::vector<PatchEvent::Updating> CheckRun::updates() const {
    std::vector<PatchEvent::Updating> out;
    for (const auto& event : events)
        if (auto updating = event.get<PatchEvent::Updating>())
            out.push_back(*updating);
    return out;
}

std::string CheckRun::error() const { return result ? std::string() : result.error().full(); }

ClientSettings test_settings() {
    using namespace std::chrono_literals;
    // One try: a fault test sees its fault, not the retries that would
    // follow it (the retry tests ask for them).
    return {.connect_timeout = 1000ms,
            .response_timeout = 10'000ms,
            .read_timeout = 1000ms,
            .ca_pem = test_ca().ca_pem,
            .retry = {.tries = 1}};
}

PatchBench::PatchBench()
    : game(dir / "game"), www(dir / "www"), server(serve_folder(dir / "www")), m_log(std::make_shared<CapturedLog>()) {
    fs::create_directories(game);
    fs::create_directories(www / "client");
    log::init_logging(m_log, log::Filter::default_filter());
}

PatchBench::~PatchBench() {
    log::init_logging(std::make_shared<spdlog::sinks::null_sink_mt>(), *log::Filter::parse("off"));
}

// A path such as system\a.dll is written below www/client/system/ but keeps its backslash in the
// manifest. Files of an earlier call stay on the server even when the new manifest no longer lists
// them.
void PatchBench::publish(const std::vector<Published>& files) {
    for (const auto& file : files) {
        std::string path = file.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        dir.write("www/client/" + path, file.content);
    }
    publish_manifest(manifest_json(files));
}

// Paths go to disk and into the JSON unchanged, so use forward slashes and nothing that needs
// escaping. `size` and `sha256` of an entry are not read: both come from the content.
void PatchBench::publish_chunked(const std::vector<Published>& files, const ChunkLimits& limits) {
    std::string json = fmt::format("{{\"version\": \"1.0\", \"chunking\": {{\"algorithm\": \"{}\", \"min\": {}, "
                                   "\"avg\": {}, \"max\": {}}}, \"files\": [",
                                   CHUNK_ALGORITHM, limits.min, limits.avg, limits.max);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Published& file = files[i];
        dir.write("www/client/" + file.path, file.content);
        std::string chunks;
        if (file.content.size() >= limits.min) {
            const auto bytes = std::as_bytes(std::span(file.content.data(), file.content.size()));
            Chunker chunker(limits);
            for (std::size_t start = 0; start < bytes.size();) {
                auto rest = bytes.subspan(start);
                // The cut is counted from `start`, and no cut means the rest is the last chunk.
                // For 2500 bytes with cuts of 1000 and 900, chunks start at 0, 1000 and 1900, the
                // last being 600 bytes long.
                const std::size_t size = chunker.next_cut(rest).value_or(rest.size());
                const std::string_view chunk(file.content.data() + start, size);
                // The digest is taken before compression, so equal chunks share one file name,
                // within a file and across files.
                const std::string digest = sha256_hex(chunk);
                auto packed = compress_chunk(rest.first(size), 3);
                if (!packed)
                    throw std::runtime_error("cannot compress a chunk");
                const fs::path at = www / "client" / chunk_path(digest);
                if (!fs::exists(at))
                    dir.write(fs::relative(at, dir.path()).string(),
                              std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()));
                // Digest, plain size, compressed size. The last comes from the compression just
                // made, even when a chunk file already there was kept.
                chunks += fmt::format("{}[\"{}\", {}, {}]", chunks.empty() ? "" : ", ", digest, size, packed->size());
                start += size;
            }
        }
        json += fmt::format("{}\n  {{\"path\": \"{}\", \"size\": {}, \"sha256\": \"{}\"{}}}", i ? "," : "",
                            file.path, file.content.size(), sha256_hex(file.content),
                            chunks.empty() ? "" : ", \"chunks\": [" + chunks + "]");
    }
    publish_manifest(json + "\n]}");
}

std::string PatchBench::chunk_path(std::string_view sha256) {
    return fmt::format("chunks/{}/{}.zst", sha256.substr(0, 2), sha256);
}

void PatchBench::publish_manifest(std::string_view json) { dir.write("www/client/manifest.json", json); }

// The handler is replaced as a whole, so a second fault drops the first, and a range choice made
// through `serve` is not carried over. The target must match entirely: an address with a query
// goes to the folder.
void PatchBench::fault(std::string_view path, Handler handler) {
    install([base = serve_folder(www), target = "/client/" + std::string(path),
             handler = std::move(handler)](const Request& request) {
        return request.target == target ? handler(request) : base(request);
    });
}

void PatchBench::serve(RangeSupport ranges) { install(serve_folder(www, ranges)); }

void PatchBench::close_every_connection() {
    // Must be set before `serve`, as `install` reads it when the handler is put in. Nothing clears
    // it, so later faults on this bench close their connections too.
    m_close_connections = true;
    serve();
}

void PatchBench::go_through_proxy() {
    proxy.emplace();
    m_via_proxy.emplace("HTTPS_PROXY", proxy->url());
    // An inherited NO_PROXY that covers loopback would let requests bypass the proxy.
    m_no_proxy.emplace("NO_PROXY", std::nullopt);
    close_every_connection();
}

void PatchBench::install(Handler handler) {
    if (!m_close_connections)
        return server.set_handler(std::move(handler));
    server.set_handler([handler = std::move(handler)](const Request& request) {
        Response response = handler(request);
        response.close_connection = true;
        return response;
    });
}

fs::path PatchBench::place(std::string_view rel, std::string_view content) const {
    return dir.write("game/" + std::string(rel), content);
}

// The file is named by the digest of the whole `content`, whatever `bytes` holds: 400 bytes staged
// for a 1000-byte content get the name of the full 1000.
void PatchBench::stage(std::string_view content, std::string_view bytes) const {
    dir.write(fs::relative(part(content), dir.path()).string(), bytes);
}

CheckRun PatchBench::check(CheckKind kind, std::function<void(const PatchEvent&)> on_event) {
    return check_at(manifest_url(), kind, std::move(on_event));
}

// A failed sync is returned in `result`, whereas a client that cannot be created throws. The same
// cancel flag serves client and job and is not reset between runs.
CheckRun PatchBench::check_at(const std::string& url, CheckKind kind, std::function<void(const PatchEvent&)> on_event) {
    auto [sender, receiver] = make_channel<PatchEvent>();
    CheckRun run;
    auto drain = [&] {
        PatchEvent event;
        while (receiver.try_recv(event) == RecvStatus::Value) {
            run.events.push_back(event);
            if (on_event)
                on_event(event);
        }
    };
    // The run and the test share this thread, so the repaint request (made
    // after every send) is the moment to take the event in.
    ProgressReporter reporter(std::move(sender), drain);
    auto client = PatchClient::create(settings, cancel);
    if (!client)
        throw std::runtime_error("cannot create the client: " + client.error().full());
    PatchJob job{url, game, cancel, kind, trust, delta, own_launcher, installed_files};
    run.result = sync_client(*client, job, reporter);
    // Takes in whatever is still queued after the last repaint request.
    drain();
    return run;
}

SigningKey new_signing_key() {
    auto key = SigningKey::generate();
    if (!key)
        throw std::runtime_error(key.error().full());
    return std::move(*key);
}

std::vector<Request> PatchBench::requests_since(std::size_t count) const {
    auto requests = server.requests();
    // Clamped so that a `count` beyond the requests made gives an empty list: of 5 requests, 3
    // leaves two and 8 leaves none.
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(std::min(count, requests.size())));
    return requests;
}

std::vector<Request> PatchBench::file_requests() const {
    std::vector<Request> out;
    for (auto& request : server.requests())
        if (request.target != "/client/manifest.json")
            out.push_back(std::move(request));
    return out;
}

std::vector<std::string> PatchBench::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(m_log->text());
    for (std::string line; std::getline(in, line);) {
        // Skips the first word and the spaces after it. A line without a space is kept whole, and
        // later lines of a multi-line message lose their first word too.
        auto start = line.find_first_not_of(' ', line.find(' '));
        lines.push_back(start == std::string::npos ? line : line.substr(start));
    }
    return lines;
}

bool PatchBench::logged(std::string_view line) const {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace launcher::test
