#pragma once

// A throw-away certificate authority for tests that talk HTTPS on loopback.
//
// `test_ca()` generates, once per process, an EC P-256 CA and a server
// certificate it signed for IP:127.0.0.1 and DNS:localhost, valid from an
// hour ago for a week. Clients trust `ca_pem` (libcurl: CURLOPT_CAINFO with
// the written ca.pem, or CURLOPT_CAINFO_BLOB); servers present `cert_pem`
// with `key_pem`. Nothing here touches the system's certificate store.
// Throws std::runtime_error when OpenSSL fails; safe to call from any thread.

#include <filesystem>
#include <string>

namespace launcher::test {

struct CaFiles {
    std::filesystem::path ca;   // ca.pem: the CA certificate, for the client
    std::filesystem::path cert; // server.pem: the server certificate
    std::filesystem::path key;  // server.key: its private key, unencrypted PKCS#8
};

struct TestCa {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;

    // Writes ca.pem, server.pem and server.key into `folder`, which must exist.
    CaFiles write_to(const std::filesystem::path& folder) const;
};

// The process-wide test CA, generated on first use.
const TestCa& test_ca();

// A fresh, unrelated CA and server certificate, for tests that need a
// server the client must not trust.
TestCa generate_test_ca();

} // namespace launcher::test
