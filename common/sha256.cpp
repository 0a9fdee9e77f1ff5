/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, in one call for data held whole and
 * step by step for data that comes in pieces. Hashing a file joins FileReader to the second way;
 * the first failure, from reading or from the callback, ends it without a digest.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/file.h"

namespace tessaly {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // The high four bits come first, so byte 0x0A gives "0a", leading zero kept.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

void Sha256Hasher::Free::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256Hasher::Sha256Hasher() : ctx(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
}

void Sha256Hasher::Update(std::string_view piece) {
  EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
}

std::string Sha256Hasher::HexDigest() {
  Sha256Digest digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  // A finalised context takes no further data until it is initialised again; without this the
  // hasher would serve one digest only.
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return Hex(digest);
}

Result<std::string> Sha256OfFile(const std::string& path,
                                 const std::function<Status(size_t)>& afterPiece) {
  auto file = FileReader::Open(path);
  if (!file) return tessaly::unexpected(std::move(file.error()));
  Sha256Hasher hasher;
  Status read = file->ForEachPiece([&](std::string_view piece) -> Status {
    hasher.Update(piece);
    return afterPiece ? afterPiece(piece.size()) : Status{};
  });
  if (!read) return tessaly::unexpected(std::move(read.error()));
  return hasher.HexDigest();
}

}  // namespace tessaly
