#pragma once

// Content for tests, and its digest.

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher::test {

// `n` bytes from a 64-bit Mersenne Twister seeded with `seed`: content that
// does not compress, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

// SHA-256 of `data` as lowercase hex, computed by OpenSSL: an oracle apart
// from the launcher's own implementation.
std::string sha256_hex(std::string_view data);

} // namespace launcher::test
