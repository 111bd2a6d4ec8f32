/*
 * Makes repeatable pseudo-random test content and computes reference SHA-256 digests with OpenSSL.
 */
#include "support/test_bytes.h"

#include <cstring>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace launcher::test {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    // The 8 spare bytes let the last whole word fit: for n = 10 the second copy fills bytes 8 to
    // 15, and resize then cuts back to 10.
    std::string out(n + 8, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        auto word = rng();
        std::memcpy(out.data() + i, &word, 8);
    }
    out.resize(n);
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

} // namespace launcher::test
