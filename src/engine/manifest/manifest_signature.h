#pragma once

// Publisher signatures of the client manifest: Ed25519 keys, detached
// signature files and their check.
//
// The publisher signs the exact bytes of the manifest it uploads with its
// private key (korvane-manifest --sign) and puts the signature beside it,
// named as the manifest with ".sig" added (the address rule is
// signature_url in engine/manifest/url.h): the base64 of the 64-byte signature
// on one line.
// A launcher built with the publisher's public key verifies those bytes
// before it reads them as a manifest, so a server that was taken over cannot
// ship a manifest of its own.
//
// Keys travel in the forms OpenSSL reads and writes: a private key as a PEM
// "PRIVATE KEY" block (PKCS#8, as `openssl genpkey -algorithm ed25519` makes
// it), a public key as a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo), or,
// where one line is handier (a build option), as the base64 of that block's
// DER or of the bare 32 key bytes.
//
// Every libsodium call of the launcher lives in this module's source file.
// The functions are safe to call from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

// The longest signature file read. A signature file is 89 bytes (88 of
// base64 and a line break); anything past this is refused before more of it
// is read.
inline constexpr std::size_t SIGNATURE_FILE_LIMIT = 200;

// The publisher's public key, which the launcher checks manifests with.
struct ManifestKey {
    std::array<unsigned char, 32> bytes{};
    friend bool operator==(const ManifestKey&, const ManifestKey&) = default;
};

// A detached Ed25519 signature.
using ManifestSignature = std::array<unsigned char, 64>;

// The publisher's private key. Its bytes are wiped when it goes; it is never
// copied, only moved.
class SigningKey {
public:
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    // A new key from the system's random source.
    static Result<SigningKey> generate();
    // A PEM "PRIVATE KEY" block holding an Ed25519 key (PKCS#8). Errors:
    // "no PRIVATE KEY block", "not base64", "not an Ed25519 private key".
    // They never quote the text.
    static Result<SigningKey> parse(std::string_view pem);

    // The key as a PEM "PRIVATE KEY" block, in the form OpenSSL writes.
    std::string pem() const;
    ManifestKey public_key() const;
    // The signature file of `data`: the base64 of its signature and a line
    // break.
    std::string sign(std::string_view data) const;

private:
    SigningKey() = default;
    // libsodium's form: the 32-byte seed, then the public key.
    std::array<unsigned char, 64> m_secret{};
};

// Reads a public key: a PEM "PUBLIC KEY" block, or one line of base64 of its
// DER or of the 32 key bytes; white space around it is ignored. Errors:
// "empty", "no PUBLIC KEY block", "not base64", "not an Ed25519 public key".
Result<ManifestKey> parse_manifest_key(std::string_view text);

// The key as a PEM "PUBLIC KEY" block, in the form OpenSSL writes.
std::string manifest_key_pem(const ManifestKey& key);

// The key as one line of base64 of its DER form (the PEM block's content),
// the form of the LAUNCHER_MANIFEST_PUBLIC_KEY build option.
std::string manifest_key_base64(const ManifestKey& key);

// Reads a signature file: base64 of 64 bytes, white space around it
// ignored. Errors: "empty", "not base64", "{n} bytes instead of 64".
Result<ManifestSignature> parse_signature(std::string_view text);

// Whether `signature` is the key's signature of exactly `data`.
bool verify_signature(const ManifestKey& key, std::string_view data, const ManifestSignature& signature);

// The key the launcher was built with (LAUNCHER_MANIFEST_PUBLIC_KEY), or
// nothing when it was built without one. The build checks the option's form,
// so a key that does not read here is a broken build: the process stops.
std::optional<ManifestKey> builtin_manifest_key();

} // namespace launcher
