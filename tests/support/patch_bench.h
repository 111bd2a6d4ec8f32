#pragma once

// A test bench for the patch engine: a game folder and a distribution
// server on loopback, with the helpers the patch tests share.
//
// The server (support/https_server.h) serves the folder `www`, so a file
// published as "system/a.dll" is fetched from /client/system/a.dll next to
// /client/manifest.json. A test can put a fault in front of one address with
// `fault`. `check` runs the real `sync_client` on the test's thread and
// collects every event the run sent; the log of every test is captured at
// the default level and can be read with `log_lines`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "engine/manifest/chunker.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/patch_check.h"
#include "engine/line/patch_client.h"
#include "engine/progress/progress.h"
#include "support/connect_proxy.h"
#include "support/env_guard.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace launcher::test {

class CapturedLog;

// Bytes that are not text and repeat only every 251 positions, so a piece
// taken from the wrong offset shows. `seed` gives different content of the
// same length.
std::string pattern(std::size_t size, unsigned seed = 0);

// A fresh Ed25519 key pair, as a publisher's; throws when none can be made.
SigningKey new_signing_key();

// One manifest entry. `content` gives the size and digest unless they are
// set; `publish` also puts the content on the server.
struct Published {
    std::string path;
    std::string content;
    std::optional<std::uint64_t> size{};
    std::optional<std::string> sha256{};
};

// A manifest document listing `files` in order, without `baseUrl`.
std::string manifest_json(const std::vector<Published>& files, std::optional<std::string> version = "1.0");

// What one run of the check gave.
struct CheckRun {
    Result<PatchSummary> result = PatchSummary{};
    std::vector<PatchEvent> events;

    // The Updating events, in order.
    std::vector<PatchEvent::Updating> updates() const;
    // The {:#} chain of the error, or "" after a success.
    std::string error() const;
};

// The test CA, and short connect and read time-outs so that fault tests end
// quickly. The response time-out stays generous: the test server reads a
// file whole before it answers, which takes seconds for a few MiB under the
// sanitizers. Tests of a missing response head shorten it.
ClientSettings test_settings();

class PatchBench : public testing::Test {
protected:
    PatchBench();
    ~PatchBench() override;

    // Writes every file to www/client/<path> and a manifest listing them.
    void publish(const std::vector<Published>& files);
    // publish, with the files cut into chunks by `limits`: each chunk also
    // at www/client/chunks/<2 digits>/<sha256>.zst, compressed with zstd,
    // and the manifest with its chunking and each entry's chunks (none for
    // a file smaller than limits.min). Chunk files already there stay.
    void publish_chunked(const std::vector<Published>& files, const ChunkLimits& limits);
    // The address path of a chunk of this digest, for fault().
    static std::string chunk_path(std::string_view sha256);
    // Replaces the manifest document only.
    void publish_manifest(std::string_view json);
    // Answers requests for /client/<path> with `handler` from now on; other
    // targets are still served from the folder.
    void fault(std::string_view path, Handler handler);
    // Serves www again, with or without Range support, dropping faults.
    void serve(RangeSupport ranges = RangeSupport::Honour);
    // From now on every answer closes its connection, so every request
    // opens a new one (through a proxy, a new tunnel whose CONNECT answer
    // comes first). Serves www again, dropping faults.
    void close_every_connection();
    // From now on every request goes through a CONNECT proxy of its own on
    // loopback (`proxy`, by HTTPS_PROXY) in a tunnel of its own, so the
    // proxy's answer comes before every server answer.
    void go_through_proxy();
    // Writes `content` to `rel` below the game folder.
    std::filesystem::path place(std::string_view rel, std::string_view content) const;
    std::filesystem::path place(const Published& file) const { return place(file.path, file.content); }

    std::string manifest_url() const { return server.url("/client/manifest.json"); }
    std::string file_url(std::string_view path) const { return server.url("/client/" + std::string(path)); }
    std::filesystem::path staging() const { return game / ".launcher-patch"; }
    // The staging file of an entry with this content.
    std::filesystem::path part(std::string_view content) const { return staging() / (sha256_hex(content) + ".part"); }
    // Leaves `bytes` in that staging file, as an earlier run would.
    void stage(std::string_view content, std::string_view bytes) const;

    // Runs sync_client against the bench. `on_event` sees each event right
    // after it was sent, on the running thread (a cancel can be set there).
    CheckRun check(CheckKind kind = CheckKind::Full, std::function<void(const PatchEvent&)> on_event = {});
    // The same against another server's manifest.
    CheckRun check_at(const std::string& url, CheckKind kind = CheckKind::Full,
                      std::function<void(const PatchEvent&)> on_event = {});

    // Requests for anything but the manifest, in arrival order.
    std::vector<Request> file_requests() const;
    // The server's requests after the first `count`, in arrival order.
    std::vector<Request> requests_since(std::size_t count) const;
    // Captured log lines without their time stamps: " INFO launcher::patch: …"
    // becomes "INFO launcher::patch: …".
    std::vector<std::string> log_lines() const;
    // Whether a log line is exactly `line`.
    bool logged(std::string_view line) const;

    TempDir dir;
    std::filesystem::path game;
    std::filesystem::path www;
    HttpsServer server;
    CancelFlag cancel = make_cancel_flag();
    ClientSettings settings = test_settings(); // for check()
    std::optional<ManifestTrust> trust;         // for check(): none, unsigned manifests
    DeltaUpdates delta = DeltaUpdates::Use;     // for check()
    std::optional<OwnLauncher> own_launcher;    // for check(): none, no launcher update
    std::optional<std::filesystem::path> installed_files; // for check(): none, no record of installed files
    std::optional<ConnectProxy> proxy;          // after go_through_proxy()

private:
    void install(Handler handler);

    bool m_close_connections = false;
    std::optional<EnvGuard> m_via_proxy, m_no_proxy;
    // Written by whichever thread logs (a worker's run may outlive the test's
    // last look), read by the test's thread.
    std::shared_ptr<CapturedLog> m_log;
};

} // namespace launcher::test
