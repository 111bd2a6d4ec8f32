// Ed25519 keys and manifest signatures: every libsodium call.

#include "engine/manifest/manifest_signature.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "engine/manifest/build_config.h"

namespace launcher {

namespace {

// The DER encodings of Ed25519 keys (RFC 8410) are fixed but for the key
// bytes at their end, so a prefix is all there is to check.
//   SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING }
constexpr unsigned char PUBLIC_KEY_DER_PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
//   PrivateKeyInfo: SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 },
//   OCTET STRING { OCTET STRING seed } }
constexpr unsigned char PRIVATE_KEY_DER_PREFIX[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

constexpr std::string_view WHITE_SPACE = " \t\r\n";

// sodium_init once per process; it is what picks the fastest code for the
// CPU. Later calls only read the outcome.
bool sodium_ready() {
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, hence >=
    // 0. The initialisation of a local static runs once even when several threads arrive together.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    // A first character was found, so a last one exists too. For " ab\n" first is 1 and the last
    // is 2, which gives a length of 2.
    return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

// Strict base64 with padding; `ignore` lists characters skipped anywhere
// (the line breaks of a PEM block), or none.
Result<std::vector<unsigned char>> decode_base64(std::string_view text, const char* ignore) {
    // libsodium's ignore list is a C string, which would let a NUL byte pass.
    if (text.find('\0') != std::string_view::npos)
        return Error::msg("not base64");
    // Room for the largest result: three bytes for each full group of four characters, and three
    // more for an incomplete group. 44 characters get 36 bytes, of which a 32-byte key uses 32.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // With no end pointer passed, libsodium fails unless the whole text was consumed, so trailing
    // characters are an error and not silently dropped.
    if (!sodium_ready() || sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignore, &length,
                                             nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return Error::msg("not base64");
    bytes.resize(length);
    return bytes;
}

std::string encode_base64(const unsigned char* bytes, std::size_t size) {
    // The length macro counts the terminating NUL that libsodium writes: 64 bytes need 88
    // characters and the NUL, so 89 here and 88 after the resize.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

// The content of the PEM block with this label, or nothing.
std::optional<std::string_view> pem_body(std::string_view text, std::string_view label) {
    std::string begin = fmt::format("-----BEGIN {}-----", label);
    std::string end = fmt::format("-----END {}-----", label);
    // Text before and after the block is ignored, and only the first block with this label is
    // read. The end line is searched for after the begin line, so one standing earlier cannot
    // match.
    auto start = text.find(begin);
    if (start == std::string_view::npos)
        return std::nullopt;
    start += begin.size();
    auto stop = text.find(end, start);
    if (stop == std::string_view::npos)
        return std::nullopt;
    return text.substr(start, stop - start);
}

template <std::size_t N>
bool starts_with(const std::vector<unsigned char>& der, const unsigned char (&prefix)[N]) {
    // The size test guards std::equal, which would otherwise read past the end of a shorter input.
    return der.size() >= N && std::equal(prefix, prefix + N, der.begin());
}

std::string pem_block(std::string_view label, const std::vector<unsigned char>& der) {
    std::string base64 = encode_base64(der.data(), der.size());
    std::string out = fmt::format("-----BEGIN {}-----\n", label);
    // PEM lines hold 64 characters; substr cuts the last one short. A public key's 44 DER bytes
    // make 60 characters, so a single line.
    for (std::size_t at = 0; at < base64.size(); at += 64)
        out += base64.substr(at, 64) + "\n";
    return out + fmt::format("-----END {}-----\n", label);
}

std::vector<unsigned char> public_key_der(const ManifestKey& key) {
    std::vector<unsigned char> der(std::begin(PUBLIC_KEY_DER_PREFIX), std::end(PUBLIC_KEY_DER_PREFIX));
    der.insert(der.end(), key.bytes.begin(), key.bytes.end());
    return der;
}

} // namespace

// The member is copied and not emptied by the move, so the source is wiped by hand to leave one
// holder of the secret. A moved-from key must not sign any more.
SigningKey::SigningKey(SigningKey&& other) noexcept : m_secret(other.m_secret) {
    sodium_memzero(other.m_secret.data(), other.m_secret.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Without this test a self-move would wipe the only copy of the key.
    if (this != &other) {
        m_secret = other.m_secret;
        sodium_memzero(other.m_secret.data(), other.m_secret.size());
    }
    return *this;
}

SigningKey::~SigningKey() { sodium_memzero(m_secret.data(), m_secret.size()); }

Result<SigningKey> SigningKey::generate() {
    if (!sodium_ready())
        return Error::msg("cannot initialise libsodium");
    SigningKey key;
    // libsodium insists on writing the public key out. It is dropped here because the secret key
    // contains it, and public_key() takes it from there.
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(public_key, key.m_secret.data());
    return key;
}

Result<SigningKey> SigningKey::parse(std::string_view pem) {
    auto body = pem_body(pem, "PRIVATE KEY");
    if (!body)
        return Error::msg("no PRIVATE KEY block");
    auto der = decode_base64(*body, " \t\r\n");
    if (!der)
        return std::move(der).error();
    constexpr std::size_t prefix = sizeof PRIVATE_KEY_DER_PREFIX;
    // Starts as the failure and is replaced only on success, so that both outcomes pass through
    // the one wipe of the decoded bytes below.
    Result<SigningKey> out = Error::msg("not an Ed25519 private key");
    // The length must match exactly, 16 prefix bytes and a 32-byte seed, so longer encodings that
    // carry further fields after the seed are refused.
    if (der->size() == prefix + crypto_sign_SEEDBYTES && starts_with(*der, PRIVATE_KEY_DER_PREFIX)) {
        SigningKey key;
        unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
        // The file stores just the seed; this derives the full 64-byte secret key from it, the
        // same one each time.
        crypto_sign_seed_keypair(public_key, key.m_secret.data(), der->data() + prefix);
        out = std::move(key);
    }
    sodium_memzero(der->data(), der->size());
    return out;
}

std::string SigningKey::pem() const {
    std::vector<unsigned char> der(std::begin(PRIVATE_KEY_DER_PREFIX), std::end(PRIVATE_KEY_DER_PREFIX));
    // The first 32 bytes of libsodium's secret key are the seed, and the rest is the public key,
    // which this encoding does not carry. parse() reverses this step.
    der.insert(der.end(), m_secret.begin(), m_secret.begin() + crypto_sign_SEEDBYTES);
    std::string text = pem_block("PRIVATE KEY", der);
    sodium_memzero(der.data(), der.size());
    return text;
}

ManifestKey SigningKey::public_key() const {
    ManifestKey key;
    crypto_sign_ed25519_sk_to_pk(key.bytes.data(), m_secret.data());
    return key;
}

std::string SigningKey::sign(std::string_view data) const {
    ManifestSignature signature{};
    sodium_ready();
    // The length output is not asked for, since an Ed25519 signature is always 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         m_secret.data());
    // The newline makes the result a complete line of text; parse_signature trims it off again.
    return encode_base64(signature.data(), signature.size()) + "\n";
}

Result<ManifestKey> parse_manifest_key(std::string_view text) {
    // Each branch below replaces this error or returns, so it never reaches a caller.
    Result<std::vector<unsigned char>> der = Error::msg("");
    // Accepts three forms: a PEM block, the base64 of its DER content, and the base64 of the bare
    // 32 key bytes. The last two share a branch and are told apart by length after decoding.
    if (text.find("-----BEGIN") != std::string_view::npos) {
        auto body = pem_body(text, "PUBLIC KEY");
        if (!body)
            return Error::msg("no PUBLIC KEY block");
        der = decode_base64(*body, " \t\r\n");
    } else if (trim(text).empty()) {
        return Error::msg("empty");
    } else {
        // Without an ignore list, white space is accepted around the text but not inside it,
        // unlike in a PEM block.
        der = decode_base64(trim(text), nullptr);
    }
    if (!der)
        return std::move(der).error();
    ManifestKey key;
    // Bare keys have 32 bytes and DER ones 44, so the length alone decides and no bare key can be
    // taken for a DER encoding.
    if (der->size() == key.bytes.size()) {
        std::copy(der->begin(), der->end(), key.bytes.begin());
        return key;
    }
    if (der->size() == sizeof PUBLIC_KEY_DER_PREFIX + key.bytes.size() && starts_with(*der, PUBLIC_KEY_DER_PREFIX)) {
        // The key is the last 32 bytes, after the prefix just checked.
        std::copy(der->end() - key.bytes.size(), der->end(), key.bytes.begin());
        return key;
    }
    return Error::msg("not an Ed25519 public key");
}

std::string manifest_key_pem(const ManifestKey& key) { return pem_block("PUBLIC KEY", public_key_der(key)); }

std::string manifest_key_base64(const ManifestKey& key) {
    // Encodes the DER form and not the bare bytes, on one line without PEM markers;
    // parse_manifest_key reads it back.
    auto der = public_key_der(key);
    return encode_base64(der.data(), der.size());
}

Result<ManifestSignature> parse_signature(std::string_view text) {
    text = trim(text);
    if (text.empty())
        return Error::msg("empty");
    auto bytes = decode_base64(text, nullptr);
    if (!bytes)
        return std::move(bytes).error();
    ManifestSignature signature{};
    // Checked before the copy, which would overrun the fixed-size signature if more bytes had been
    // decoded.
    if (bytes->size() != signature.size())
        return Error::msg(fmt::format("{} bytes instead of {}", bytes->size(), signature.size()));
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    return signature;
}

bool verify_signature(const ManifestKey& key, std::string_view data, const ManifestSignature& signature) {
    // If libsodium could not be initialised the result is false, so the failure counts as a bad
    // signature. The data must be the exact bytes that were signed: a changed line ending is
    // enough to fail.
    return sodium_ready() && crypto_sign_verify_detached(signature.data(),
                                                         reinterpret_cast<const unsigned char*>(data.data()),
                                                         data.size(), key.bytes.data()) == 0;
}

std::optional<ManifestKey> builtin_manifest_key() {
    if (MANIFEST_PUBLIC_KEY.empty())
        return std::nullopt;
    // Parsed on the first call and kept for the life of the process; callers receive a copy.
    static const Result<ManifestKey> key = parse_manifest_key(MANIFEST_PUBLIC_KEY);
    if (!key) {
        // Only a build that skipped CMake's check of the option gets here;
        // running on without the key would trust any server.
        std::fprintf(stderr, "the built-in manifest key is malformed: %s\n", key.error().full().c_str());
        std::abort();
    }
    return *key;
}

} // namespace launcher
