// Content hashes.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tessaly {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`.
Sha256Digest Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace tessaly
