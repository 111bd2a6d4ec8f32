// Checks with the publisher's key: the manifest's signature and serial.

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/manifest/manifest_serials.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/patch_check.h"
#include "support/patch_bench.h"
#include "support/table_rows.h"

namespace launcher {
namespace {

using test::PrintTo; // table rows print by name

namespace fs = std::filesystem;
using test::Published;
using test::Request;
using test::Response;
using test::pattern;
using test::read_file;

const Published EXE{"system/vexa.exe", pattern(700, 9)};

// A bench whose runs carry the publisher's key, with the serial record in
// the bench's folder.
class SignedCheck : public test::PatchBench {
protected:
    SignedCheck() { trust = ManifestTrust{key.public_key(), dir / "cfg/manifest-serials.json"}; }

    // Publishes `files` in a manifest with `serial`, and its signature.
    std::string publish_signed(const std::vector<Published>& files, std::optional<std::uint64_t> serial) {
        publish(files);
        std::string json = test::manifest_json(files);
        if (serial)
            json.insert(1, fmt::format("\"serial\": {}, ", *serial));
        publish_manifest(json);
        dir.write("www/client/manifest.json.sig", key.sign(json));
        return json;
    }

    std::string sig_url() const { return manifest_url() + ".sig"; }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests())
            out.push_back(request.target);
        return out;
    }

    SigningKey key = test::new_signing_key();
};

TEST_F(SignedCheck, SignedManifestIsCheckedRightAfterItArrives) {
    publish_signed({EXE, {"system/a.dll", "a"}}, 5);
    // Without a key nothing changes: no signature is asked for.
    trust.reset();
    auto unsigned_run = check();
    ASSERT_TRUE(unsigned_run.result) << unsigned_run.error();
    auto unsigned_targets = targets();
    EXPECT_EQ(std::count(unsigned_targets.begin(), unsigned_targets.end(), "/client/manifest.json.sig"), 0);

    trust = ManifestTrust{key.public_key(), dir / "cfg/manifest-serials.json"};
    fs::remove_all(game);
    const std::size_t before = server.requests().size();
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, (PatchSummary{2, 2, EXE.content.size() + 1}));
    auto seen = targets();
    ASSERT_EQ(seen.size(), before + 4);
    EXPECT_EQ(seen[before], "/client/manifest.json");
    EXPECT_EQ(seen[before + 1], "/client/manifest.json.sig");
    EXPECT_EQ(server.requests()[before + 1].connection, server.requests()[before].connection) << "one connection";
    EXPECT_EQ(read_file(game / "system/a.dll"), "a");
    EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: manifest {} is signed with the launcher's key, serial 5",
                                   manifest_url())));
    EXPECT_EQ(*installed_serial(trust->serials_file, game), 5u);
}

// A manifest address with a query, as a CDN hands out with a token: the
// signature lies beside the manifest's path with the same query, the files
// beside it without, and a fragment is never sent.
TEST_F(SignedCheck, AddressWithAQueryFindsTheSignatureBesideTheManifest) {
    struct Row {
        const char* name;
        const char* suffix; // after the manifest's address
        const char* query;  // as sent with the manifest and its signature
    };
    const Row rows[] = {
        {"query", "?cdn=1", "?cdn=1"},
        {"query holding slashes", "?token=a/b", "?token=a/b"},
        {"query and fragment", "?cdn=1#v2", "?cdn=1"},
        {"fragment holding a slash", "#v2/x", ""},
    };
    const std::string manifest = publish_signed({EXE, {"system/a.dll", "a"}}, 5);
    for (const auto& row : rows) {
        fs::remove_all(game);
        const std::string url = manifest_url() + row.suffix;
        const std::size_t before = server.requests().size();
        auto run = check_at(url);
        ASSERT_TRUE(run.result) << row.name << ": " << run.error();
        EXPECT_EQ(read_file(game / "system/a.dll"), "a") << row.name;
        auto seen = targets();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(seen.size(), 4u) << row.name;
        EXPECT_EQ(seen[0], fmt::format("/client/manifest.json{}", row.query)) << row.name;
        EXPECT_EQ(seen[1], fmt::format("/client/manifest.json.sig{}", row.query)) << row.name;
        std::sort(seen.begin() + 2, seen.end());
        EXPECT_EQ(seen[2], "/client/system/a.dll") << row.name;
        EXPECT_EQ(seen[3], "/client/system/vexa.exe") << row.name;
    }

    // A signature that does not match is named by the address it came from.
    const std::string url = manifest_url() + "?cdn=1";
    dir.write("www/client/manifest.json.sig", key.sign(manifest + " "));
    fs::remove_all(game);
    auto run = check_at(url);
    EXPECT_EQ(run.error(), fmt::format("{} is not signed with the launcher's key: the signature at {} does not match",
                                       url, server.url("/client/manifest.json.sig?cdn=1")));
    EXPECT_FALSE(fs::exists(game / "system/a.dll"));
}

// Everything that makes the signature fail ends the run right after the
// signature arrived: nothing else is requested, nothing is written.
struct SignatureRow {
    const char* name;
    // The manifest served (as signed) and the signature file served.
    std::function<Response(const std::string& manifest, const SigningKey& key)> manifest;
    std::function<Response(const std::string& manifest, const SigningKey& key)> signature;
    const char* error; // {url}: the manifest address, {sig}: the signature's
};

Response as_signed(const std::string& manifest, const SigningKey&) { return {.body = manifest}; }
Response signed_by(const std::string& manifest, const SigningKey& key) { return {.body = key.sign(manifest)}; }

class SignatureProblem : public SignedCheck, public testing::WithParamInterface<SignatureRow> {};

TEST_P(SignatureProblem, EndsTheRunBeforeAnyFileIsCompared) {
    const SignatureRow& row = GetParam();
    const std::string manifest = publish_signed({EXE, {"system/a.dll", "new"}}, 5);
    place("system/a.dll", "old");
    server.set_handler([&, base = test::serve_folder(www)](const Request& request) {
        if (request.target == "/client/manifest.json")
            return row.manifest(manifest, key);
        if (request.target == "/client/manifest.json.sig")
            return row.signature(manifest, key);
        return base(request);
    });

    auto run = check();
    EXPECT_EQ(run.error(), fmt::format(fmt::runtime(row.error), fmt::arg("url", manifest_url()),
                                       fmt::arg("sig", sig_url())));
    EXPECT_EQ(run.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}}));
    EXPECT_EQ(targets(), (std::vector<std::string>{"/client/manifest.json", "/client/manifest.json.sig"}));
    EXPECT_EQ(read_file(game / "system/a.dll"), "old");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(trust->serials_file));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignatureProblem,
    testing::Values(
        SignatureRow{"SignatureOfOtherBytes", as_signed,
                     [](const std::string& m, const SigningKey& key) { return Response{.body = key.sign(m + " ")}; },
                     "{url} is not signed with the launcher's key: the signature at {sig} does not match"},
        SignatureRow{"SignedByAnotherKey", as_signed,
                     [](const std::string& m, const SigningKey&) { return Response{.body = test::new_signing_key().sign(m)}; },
                     "{url} is not signed with the launcher's key: the signature at {sig} does not match"},
        SignatureRow{"ManifestChangedByOneByteAfterSigning",
                     [](std::string m, const SigningKey&) {
                         m[m.find("1.0") + 2] = '1';
                         return Response{.body = m};
                     },
                     signed_by, "{url} is not signed with the launcher's key: the signature at {sig} does not match"},
        SignatureRow{"Missing", as_signed, [](const std::string&, const SigningKey&) { return Response{.status = 404}; },
                     "requesting {sig}: bad status from {sig}: HTTP status 404"},
        SignatureRow{"Empty", as_signed, [](const std::string&, const SigningKey&) { return Response{.body = ""}; },
                     "{sig} is not a valid signature: empty"},
        SignatureRow{"NotBase64", as_signed,
                     [](const std::string&, const SigningKey&) { return Response{.body = "<html>not here</html>\n"}; },
                     "{sig} is not a valid signature: not base64"},
        SignatureRow{"TooShort", as_signed,
                     [](const std::string&, const SigningKey&) { return Response{.body = "c2lnbmF0dXJl\n"}; },
                     "{sig} is not a valid signature: 9 bytes instead of 64"},
        // Reading stops past the limit: a body that never ends is refused.
        SignatureRow{"TooLong", as_signed, [](const std::string&, const SigningKey&) { return Response::endless(); },
                     "{sig} is not a valid signature: larger than 200 bytes"},
        SignatureRow{"OneByteTooLong", as_signed,
                     [](const std::string& m, const SigningKey& key) {
                         std::string sig = key.sign(m);
                         return Response{.body = sig + std::string(201 - sig.size(), '\n')};
                     },
                     "{sig} is not a valid signature: larger than 200 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedCheck, AnOlderSerialIsRefusedAndAnEqualOrNewerOneAccepted) {
    const std::vector<Published> v5 = {EXE, {"system/a.dll", "five"}};
    const std::vector<Published> v4 = {EXE, {"system/a.dll", "four"}};
    const std::vector<Published> v6 = {EXE, {"system/a.dll", "six"}};
    struct Step {
        const char* name;
        const std::vector<Published>* files;
        std::optional<std::uint64_t> serial;
        const char* installed; // a.dll afterwards
        std::uint64_t recorded;
        const char* error = nullptr; // {url}, {game}
    };
    const Step steps[] = {
        {"serial 5", &v5, 5, "five", 5},
        {"serial 4", &v4, 4, "five", 5, "{url} is older than the client installed in {game}: serial 4, installed 5"},
        {"no serial", &v4, std::nullopt, "five", 5,
         "{url} is older than the client installed in {game}: serial 0, installed 5"},
        {"serial 5 again", &v5, 5, "five", 5},
        {"serial 6", &v6, 6, "six", 6},
    };
    for (const auto& step : steps) {
        publish_signed(*step.files, step.serial);
        const std::size_t before = server.requests().size();
        auto run = check();
        if (step.error) {
            EXPECT_EQ(run.error(), fmt::format(fmt::runtime(step.error), fmt::arg("url", manifest_url()),
                                               fmt::arg("game", game.string())))
                << step.name;
            EXPECT_EQ(run.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}})) << step.name;
            EXPECT_EQ(server.requests().size(), before + 2) << step.name << ": the manifest and its signature only";
        } else {
            EXPECT_TRUE(run.result) << step.name << ": " << run.error();
        }
        EXPECT_EQ(read_file(game / "system/a.dll"), step.installed) << step.name;
        EXPECT_EQ(*installed_serial(trust->serials_file, game), step.recorded) << step.name;
    }

    // Another folder is held to the key's serial: a new one takes no older
    // release, and the newest one as any folder does.
    game = dir / "other";
    publish_signed(v4, 4);
    auto other = check();
    EXPECT_EQ(other.error(), fmt::format("{} is older than the client installed with the launcher's key: serial 4, "
                                         "installed 6",
                                         manifest_url()));
    EXPECT_EQ(other.result.error().kind(), ErrorKind::Unverified);
    EXPECT_FALSE(fs::exists(game / "system/a.dll"));
    publish_signed(v6, 6);
    other = check();
    ASSERT_TRUE(other.result) << other.error();
    EXPECT_EQ(read_file(game / "system/a.dll"), "six");
    EXPECT_EQ(*installed_serial(trust->serials_file, game), 6u);
}

// The serial belongs to the publisher's key, not to the folder's path: a
// folder moved after serial 2 takes no replay of serial 1, and one that
// was left on serial 1 while another went on to 2 no longer takes serial 1
// either. Their files stay as they are; the newest release reaches both.
TEST_F(SignedCheck, NoFolderTakesASerialOlderThanTheNewestInstalledWithTheKey) {
    const std::vector<Published> v1 = {EXE, {"system/a.dll", "one"}};
    const std::vector<Published> v2 = {EXE, {"system/a.dll", "two"}};
    const fs::path left = dir / "left";
    const std::string refused = fmt::format(
        "{} is older than the client installed with the launcher's key: serial 1, installed 2", manifest_url());
    game = left;
    publish_signed(v1, 1);
    ASSERT_TRUE(check().result);
    game = dir / "Game";
    publish_signed(v2, 2);
    ASSERT_TRUE(check().result);

    game = dir / "Game2";
    fs::rename(dir / "Game", game);
    publish_signed(v1, 1);
    auto replay = check();
    EXPECT_EQ(replay.error(), refused) << "moved";
    EXPECT_EQ(read_file(game / "system/a.dll"), "two");
    game = left;
    replay = check();
    EXPECT_EQ(replay.error(), refused) << "left on serial 1";
    EXPECT_EQ(read_file(game / "system/a.dll"), "one");
    EXPECT_EQ(*installed_serial(trust->serials_file, game), 1u);

    publish_signed(v2, 2);
    for (const fs::path& folder : {dir / "Game2", left}) {
        game = folder;
        auto run = check();
        ASSERT_TRUE(run.result) << folder << ": " << run.error();
        EXPECT_EQ(read_file(game / "system/a.dll"), "two") << folder;
        EXPECT_EQ(*installed_serial(trust->serials_file, game), 2u) << folder;
    }
}

// A signed expiry ends a manifest's life at the time the run is told: from
// then on the run stops before any file is compared. A launcher without the
// key does not read it, as anyone could have written it.
TEST_F(SignedCheck, ASignedManifestIsRefusedFromItsExpiryOn) {
    const std::vector<Published> files = {EXE, {"system/a.dll", "new"}};
    publish(files);
    std::string json = test::manifest_json(files);
    json.insert(1, R"("serial": 3, "expires": "2000-01-01T00:00:00Z", )");
    publish_manifest(json);
    dir.write("www/client/manifest.json.sig", key.sign(json));
    place("system/a.dll", "old");
    const auto expiry = std::chrono::sys_days(std::chrono::year(2000) / 1 / 1);

    trust->now = [&] { return expiry; };
    auto run = check();
    EXPECT_EQ(run.error(), fmt::format("{} is refused: manifest expired on 2000-01-01T00:00:00Z", manifest_url()));
    EXPECT_EQ(run.result.error().kind(), ErrorKind::Expired);
    EXPECT_EQ(run.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}}));
    EXPECT_EQ(read_file(game / "system/a.dll"), "old");
    EXPECT_FALSE(fs::exists(trust->serials_file)) << "no serial recorded";

    trust->now = [&] { return expiry - std::chrono::seconds(1); };
    run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / "system/a.dll"), "new");
    EXPECT_TRUE(logged(fmt::format(
        "INFO launcher::patch: manifest {} is signed with the launcher's key, serial 3, expires 2000-01-01T00:00:00Z",
        manifest_url())));

    place("system/a.dll", "old");
    trust.reset();
    run = check();
    ASSERT_TRUE(run.result) << "without the key, at the system's time: " << run.error();
    EXPECT_EQ(read_file(game / "system/a.dll"), "new");
}

} // namespace
} // namespace launcher
