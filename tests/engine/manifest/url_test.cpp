/*
 * Checks the addresses the launcher works out from text. normalize_url prepares an address for
 * sending, signature_url finds the signature beside a manifest, and download_url finds a file of
 * the manifest. The last two share one table because both must divide an address into path, query
 * and fragment in the same way, and an address that is no use to one must fail in the other. A
 * final test makes sure the built-in root certificates are there as PEM text.
 */
#include "engine/line/patch_client.h"

#include <gtest/gtest.h>

#include "engine/manifest/manifest.h"
#include "engine/manifest/url.h"

namespace launcher {
namespace {

TEST(NormalizeUrl, EncodesPathTheWayBrowsersDo) {
    struct Row {
        const char* name;
        const char* url;
        const char* expected;
    };
    // Path and query follow different rules: a backslash turns into a slash in the path but stays
    // in the query, where a single quote is encoded. The percent sign of an existing escape is
    // left alone, or "a%20b" would become "a%2520b" and name another file.
    const Row rows[] = {
        {"space in a file name", "https://h/c/system/a b.dll", "https://h/c/system/a%20b.dll"},
        {"backslash separates", "https://h/c/system\\a.dll", "https://h/c/system/a.dll"},
        {"non-ASCII as UTF-8", "https://h/c/d\xc3\xa9j\xc3\xa0.pak", "https://h/c/d%C3%A9j%C3%A0.pak"},
        {"reserved characters", "https://h/c/<a>{b}`\"", "https://h/c/%3Ca%3E%7Bb%7D%60%22"},
        {"existing escapes stay", "https://h/c/a%20b", "https://h/c/a%20b"},
        {"query keeps slashes, encodes quote", "https://h/c?x=a b\\'", "https://h/c?x=a%20b\\%27"},
        {"fragment is not sent", "https://h/c/a#frag ment", "https://h/c/a"},
        {"scheme letter case", "HTTPS://h/a b", "HTTPS://h/a%20b"},
        {"no path", "https://h", "https://h"},
        {"other schemes untouched", "ftp://h/a b", "ftp://h/a b"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(normalize_url(row.url), row.expected) << row.name;
}

// A manifest address gives its signature's address and, for a manifest
// without baseUrl, the base its files are fetched from: both go by the
// address's path, so a query (a CDN token) stays whole and a fragment is
// never sent.
TEST(ManifestAddress, SignatureAndDownloadBaseFollowThePath) {
    struct Row {
        const char* name;
        const char* manifest;
        const char* signature;
        const char* download; // of the entry "system/a.dll"
    };
    const Row rows[] = {
        {"plain", "https://h/client/manifest.json", "https://h/client/manifest.json.sig",
         "https://h/client/system/a.dll"},
        {"query", "https://h/client/manifest.json?cdn=1", "https://h/client/manifest.json.sig?cdn=1",
         "https://h/client/system/a.dll"},
        {"query holding slashes", "https://h/client/manifest.json?token=a/b/c&e=1",
         "https://h/client/manifest.json.sig?token=a/b/c&e=1", "https://h/client/system/a.dll"},
        {"fragment", "https://h/client/manifest.json#v2/x", "https://h/client/manifest.json.sig",
         "https://h/client/system/a.dll"},
        {"query and fragment", "https://h/client/manifest.json?cdn=1#v2", "https://h/client/manifest.json.sig?cdn=1",
         "https://h/client/system/a.dll"},
        {"encoded characters kept", "https://h/my%20client/manifest%2Ejson?t=a%2Fb%3F",
         "https://h/my%20client/manifest%2Ejson.sig?t=a%2Fb%3F", "https://h/my%20client/system/a.dll"},
        {"encoded slash is no separator", "https://h/a%2Fb/manifest.json", "https://h/a%2Fb/manifest.json.sig",
         "https://h/a%2Fb/system/a.dll"},
        {"no path", "https://h", "https://h/.sig", "https://h/system/a.dll"},
        {"no path, query", "https://h?cdn=1", "https://h/.sig?cdn=1", "https://h/system/a.dll"},
        {"trailing slash", "https://h/client/", "https://h/client/.sig", "https://h/client/system/a.dll"},
        {"doubled slashes", "https://h/client//manifest.json", "https://h/client//manifest.json.sig",
         "https://h/client/system/a.dll"},
        {"port and user", "https://u@127.0.0.1:8443/c/manifest.json?x=1",
         "https://u@127.0.0.1:8443/c/manifest.json.sig?x=1", "https://u@127.0.0.1:8443/c/system/a.dll"},
        {"dot segments as written", "https://h/a/../c/manifest.json", "https://h/a/../c/manifest.json.sig",
         "https://h/a/../c/system/a.dll"},
        {"space as written", "https://h/my client/manifest.json?x=a b", "https://h/my client/manifest.json.sig?x=a b",
         "https://h/my client/system/a.dll"},
        {"plain http", "http://h/client/manifest.json?cdn=1", "http://h/client/manifest.json.sig?cdn=1",
         "http://h/client/system/a.dll"},
    };
    // The optional fields here and in the manifest are left empty, so download_url has only the
    // manifest's address to derive a base from.
    const ManifestFile file{"system/a.dll", 1, std::string(64, '0'), std::nullopt};
    const Manifest manifest{std::nullopt, std::nullopt, {file}};
    for (const auto& row : rows) {
        EXPECT_EQ(signature_url(row.manifest), row.signature) << row.name;
        auto download = download_url(manifest, row.manifest, file);
        ASSERT_TRUE(download) << row.name << ": " << download.error().full();
        EXPECT_EQ(*download, row.download) << row.name;
    }

    // Addresses that are not absolute give neither.
    for (const char* address : {"manifest.json", "/client/manifest.json", "patch.example/client/manifest.json", "",
                                "https://", "https://h/c\tmanifest.json"}) {
        // The two report failure differently: signature_url gives nullopt, download_url an error
        // that quotes the address as it was passed in.
        EXPECT_EQ(signature_url(address), std::nullopt) << address;
        auto download = download_url(manifest, address, file);
        ASSERT_FALSE(download) << address;
        EXPECT_EQ(fmt::format("{:#}", download.error()), fmt::format("cannot derive a download base from {}", address));
    }
}

TEST(BuiltinRoots, HoldTheMozillaList) {
    auto pem = builtin_root_certificates();
    // A rough lower bound catches an empty or badly cut list while leaving room for certificates
    // to come and go.
    EXPECT_GT(pem.size(), 100'000u);
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
}

} // namespace
} // namespace launcher
