// Content hashes.
#pragma once

#include <openssl/types.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`.
Sha256Digest Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// The SHA-256 digest of the file at `path` as Sha256Hex gives it, read in
// pieces; `afterPiece`, when given, is told the size of each piece once it
// is hashed (to pace the reading), and its failure ends the reading with it.
// Fails as FileReader does ("open <path>: ...", "read <path>: ...").
Result<std::string> Sha256OfFile(const std::string& path,
                                 const std::function<Status(size_t)>& afterPiece = {});

// The SHA-256 digest of data given in pieces, for data never held whole. One
// thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // Adds the next piece.
  void Update(std::string_view piece);

  // The digest of the pieces added, as Sha256Hex gives it; the hasher starts
  // again from nothing.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

}  // namespace tessaly
