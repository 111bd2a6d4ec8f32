/*
 * Checks that Ed25519 keys and base64 signatures pass between the engine and OpenSSL in both
 * directions. Each test has OpenSSL make a fresh key, exports what it needs as PEM, base64 or raw
 * bytes, and hands that to the engine's parsers. As the keys are random, expected values are
 * derived from them at run time rather than written down. The tables of refusals compare the
 * complete error text.
 */
#include "engine/manifest/manifest_signature.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace launcher {
namespace {

// OpenSSL is the oracle here: keys, PEM texts and signatures as the
// publisher's own tools make them.
struct OpenSslKey {
    // Owns the OpenSSL key and frees it with EVP_PKEY_free. This makes the struct movable but not
    // copyable.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};

    // "EC" needs a curve name as a further argument, which the Ed25519 and Ed448 types do not
    // take, hence the two calls.
    static OpenSslKey generate(const char* type = "ED25519") {
        OpenSslKey out;
        out.key.reset(std::string_view(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
        if (!out.key)
            throw std::runtime_error("EVP_PKEY_Q_keygen failed");
        return out;
    }

    static OpenSslKey read_private(const std::string& pem) {
        // The BIO reads the string's memory without copying it, so pem has to outlive it, as it
        // does within this call.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        OpenSslKey out;
        out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!out.key)
            throw std::runtime_error("PEM_read_bio_PrivateKey failed");
        return out;
    }

    // Runs a PEM writer on a BIO in memory and returns what it wrote. The writer must return 1 on
    // success, as OpenSSL's PEM_write_bio functions do.
    template <typename Write>
    static std::string pem_of(Write write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        if (write(bio.get()) != 1)
            throw std::runtime_error("PEM write failed");
        char* data = nullptr;
        // The data still belongs to the BIO, so it is copied into a string before the BIO is freed
        // on return.
        long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
    std::string private_pem() const {
        return pem_of([&](BIO* bio) {
            // No cipher and no passphrase are given, so the private key is written unencrypted.
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    }
    std::string public_pem() const {
        return pem_of([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
    }
    std::string raw_public() const {
        // An Ed25519 public key is 32 bytes. The size goes in as the room in the buffer and comes
        // back as the length written; a key without such a raw form, like P-256, throws.
        unsigned char bytes[32];
        std::size_t size = sizeof bytes;
        if (EVP_PKEY_get_raw_public_key(key.get(), bytes, &size) != 1)
            throw std::runtime_error("EVP_PKEY_get_raw_public_key failed");
        return std::string(reinterpret_cast<char*>(bytes), size);
    }

    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        // The digest is left null because Ed25519 does its own hashing, and the data has to be
        // signed in one call rather than in pieces. The size holds the buffer's 64 bytes before
        // the call and the signature's length after it.
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1)
            throw std::runtime_error("EVP_DigestSign failed");
        return std::string(reinterpret_cast<char*>(signature), size);
    }
    bool verify(std::string_view data, std::string_view signature) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // OpenSSL may return 0 or a negative number on failure, so both results are compared with
        // 1: a mismatch and an error alike give false.
        return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
};

std::string base64(std::string_view bytes) {
    // Every three bytes begun take four characters, and EVP_EncodeBlock adds a NUL, hence the
    // extra one. For 64 bytes that is 4 * 22 + 1 = 89, and the resize to the returned 88 cuts the
    // NUL off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The base64 lines between a PEM block's armour, joined.
std::string pem_content(const std::string& pem) {
    std::string out;
    // Starts after the first line, so the text must begin with the armour. The end line is skipped
    // by its dashes, and a last line without a line break would be left out.
    std::size_t at = pem.find('\n') + 1;
    for (std::size_t end; (end = pem.find('\n', at)) != std::string::npos; at = end + 1)
        if (pem.compare(at, 5, "-----") != 0)
            out += pem.substr(at, end - at);
    return out;
}

// Stepping by 2 passes both the inserted CR and the line feed behind it; a smaller step could find
// the same line feed again and never end.
std::string crlf(std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
        text.insert(at, "\r");
    return text;
}

std::string bytes_of(const ManifestSignature& signature) {
    return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
}

TEST(ManifestKeys, ReadAndWriteTheFormsOpenSslUses) {
    OpenSslKey openssl = OpenSslKey::generate();
    const std::string private_pem = openssl.private_pem();
    const std::string public_pem = openssl.public_pem();

    auto signing = SigningKey::parse(private_pem);
    ASSERT_TRUE(signing) << signing.error().full();
    // Writing the key back must give OpenSSL's text byte for byte, not just an equivalent one.
    EXPECT_EQ(signing->pem(), private_pem);
    ManifestKey key = signing->public_key();
    EXPECT_EQ(std::string(key.bytes.begin(), key.bytes.end()), openssl.raw_public());
    EXPECT_EQ(manifest_key_pem(key), public_pem);
    // The one-line form is the base64 of the DER structure, the same as the body of the PEM, and
    // not that of the 32 key bytes alone.
    EXPECT_EQ(manifest_key_base64(key), pem_content(public_pem));

    struct Row {
        const char* name;
        std::string text;
    };
    // Four spellings of one key, which must all read as equal. The two base64 forms differ in
    // length: 32 key bytes take 44 characters, while the DER form, 12 bytes longer, takes 60.
    const Row forms[] = {
        {"PEM", public_pem},
        {"PEM with CRLF and text around it", "key:\r\n" + crlf(public_pem) + "\r\n"},
        {"base64 of the DER form", pem_content(public_pem)},
        {"base64 of the key bytes, with a line break", base64(openssl.raw_public()) + "\n"},
    };
    for (const auto& row : forms) {
        auto read = parse_manifest_key(row.text);
        ASSERT_TRUE(read) << row.name << ": " << read.error().full();
        EXPECT_EQ(*read, key) << row.name;
    }
    EXPECT_TRUE(SigningKey::parse(crlf(private_pem))) << "CRLF line ends";
}

TEST(ManifestKeys, RefuseWhatIsNotAnEd25519Key) {
    const OpenSslKey ed25519 = OpenSslKey::generate();
    const OpenSslKey ec = OpenSslKey::generate("EC");
    const OpenSslKey ed448 = OpenSslKey::generate("ED448");
    const std::string public_pem = ed25519.public_pem();
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    // Most rows are well formed up to one point: the 31 bytes are proper base64 of the wrong
    // length, and each of the two base64 lines would be a key by itself. A line break is allowed
    // after the text but not within it.
    const Row public_rows[] = {
        {"empty", " \n", "empty"},
        {"a private key", ed25519.private_pem(), "no PUBLIC KEY block"},
        {"P-256", ec.public_pem(), "not an Ed25519 public key"},
        {"Ed448", ed448.public_pem(), "not an Ed25519 public key"},
        {"P-256 as one line", pem_content(ec.public_pem()), "not an Ed25519 public key"},
        {"31 bytes", base64(ed25519.raw_public().substr(1)), "not an Ed25519 public key"},
        {"not base64", "MCowBQYDK2VwAyEA!", "not base64"},
        {"two lines of base64", base64(ed25519.raw_public()) + "\n" + base64(ed25519.raw_public()), "not base64"},
        {"no end line", public_pem.substr(0, public_pem.find("-----END")), "no PUBLIC KEY block"},
    };
    for (const auto& row : public_rows) {
        auto key = parse_manifest_key(row.text);
        ASSERT_FALSE(key) << row.name;
        EXPECT_EQ(key.error().full(), row.error) << row.name;
    }
    const std::string pem = ed25519.private_pem();
    std::string broken = pem;
    // The third character of the first base64 line becomes one outside the alphabet. The length
    // and the armour stay as they were, so the block is still found and only its content is at
    // fault.
    broken[pem.find('\n') + 3] = '*';
    const Row private_rows[] = {
        {"a public key", ed25519.public_pem(), "no PRIVATE KEY block"},
        {"P-256", ec.private_pem(), "not an Ed25519 private key"},
        {"Ed448", ed448.private_pem(), "not an Ed25519 private key"},
        {"a character that is not base64", broken, "not base64"},
    };
    for (const auto& row : private_rows) {
        auto key = SigningKey::parse(row.text);
        ASSERT_FALSE(key) << row.name;
        // Never the key's text: the error may be printed.
        EXPECT_EQ(key.error().full(), row.error) << row.name;
    }
}

TEST(ManifestSignatures, AreOpenSslsEd25519Signatures) {
    const std::string data = "{\"serial\": 5, \"files\": []}\n";
    OpenSslKey openssl = OpenSslKey::generate();
    auto signing = SigningKey::parse(openssl.private_pem());
    ASSERT_TRUE(signing);
    // Ed25519 signatures are deterministic: the same key signs the same
    // bytes alike.
    EXPECT_EQ(signing->sign(data), base64(openssl.sign(data)) + "\n");

    // A key made here is one OpenSSL reads, and it signs alike.
    auto generated = SigningKey::generate();
    ASSERT_TRUE(generated);
    OpenSslKey reread = OpenSslKey::read_private(generated->pem());
    // What sign returns, line break included, can be given to parse_signature as it is.
    auto signature = parse_signature(generated->sign(data));
    ASSERT_TRUE(signature) << signature.error().full();
    EXPECT_TRUE(reread.verify(data, bytes_of(*signature)));

    ManifestKey key = signing->public_key();
    auto from_openssl = parse_signature(base64(openssl.sign(data)));
    ASSERT_TRUE(from_openssl);
    EXPECT_TRUE(verify_signature(key, data, *from_openssl));
    std::string changed = data;
    // Index 12 is the comma after the 5. The signature covers the bytes as they stand, so it does
    // not matter whether the changed text is still JSON.
    changed[12] = '6';
    EXPECT_FALSE(verify_signature(key, changed, *from_openssl)) << "one byte changed";
    EXPECT_FALSE(verify_signature(key, data + " ", *from_openssl)) << "one byte added";
    EXPECT_FALSE(verify_signature(generated->public_key(), data, *from_openssl)) << "another key";
    EXPECT_FALSE(verify_signature(key, data, *signature)) << "another key's signature";
}

TEST(ManifestSignatures, AreOneLineOfBase64Of64Bytes) {
    const std::string bytes = OpenSslKey::generate().sign("x");
    // 64 bytes leave one over after groups of three, so the line is 88 characters ending in two
    // padding signs. Cutting the last two, as a row below does, removes exactly the padding.
    const std::string line = base64(bytes);
    struct Row {
        const char* name;
        std::string text;
        const char* error; // nullptr: read as `bytes`
    };
    // Blanks and line breaks are accepted around the base64 but not inside it. The rows of 63 and
    // 96 bytes divide by three and need no padding, so they decode and fail on their length alone.
    // The NUL is added as a string of length 1, because a "\0" literal would append nothing.
    const Row rows[] = {
        {"one line", line + "\n", nullptr},
        {"CRLF and blanks around it", "  " + line + "\r\n\r\n", nullptr},
        {"no line break", line, nullptr},
        {"empty", "", "empty"},
        {"blank lines", " \r\n\n", "empty"},
        {"not base64", "this is not a signature\n", "not base64"},
        {"a line break inside", line.substr(0, 40) + "\n" + line.substr(40), "not base64"},
        {"without padding", line.substr(0, line.size() - 2), "not base64"},
        {"two signatures", line + line, "not base64"},
        {"a NUL byte after it", line + std::string(1, '\0'), "not base64"},
        {"63 bytes", base64(bytes.substr(1)), "63 bytes instead of 64"},
        {"96 bytes", base64(bytes + bytes.substr(0, 32)), "96 bytes instead of 64"},
    };
    for (const auto& row : rows) {
        auto signature = parse_signature(row.text);
        if (!row.error) {
            ASSERT_TRUE(signature) << row.name << ": " << signature.error().full();
            EXPECT_EQ(bytes_of(*signature), bytes) << row.name;
        } else {
            ASSERT_FALSE(signature) << row.name;
            EXPECT_EQ(signature.error().full(), row.error) << row.name;
        }
    }
}

} // namespace
} // namespace launcher
