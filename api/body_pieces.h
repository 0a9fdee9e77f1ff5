// A response body made of pieces that are written one after another with
// gathered writes, none of them copied into one buffer: bytes that other
// objects keep (a document's serialised form) are shared, not copied.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::api {

// The pieces of a body in the order they are sent. Copies share the pieces'
// bytes, and each goes on alone. Not for use from several threads at once.
class BodyPieces {
 public:
  BodyPieces() = default;
  BodyPieces(const BodyPieces& other);
  BodyPieces& operator=(const BodyPieces& other);
  BodyPieces(BodyPieces&&) noexcept = default;
  BodyPieces& operator=(BodyPieces&&) noexcept = default;

  // One piece: `bytes`, kept alive by `owner`, or by an earlier piece's
  // owner when that is empty.
  struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };

  // Appends `bytes`, which `owner` keeps alive (they are part of it, or of
  // something it holds), without copying them.
  void Share(std::shared_ptr<const void> owner, std::string_view bytes);
  void Share(std::shared_ptr<const std::string> text);

  // Appends `text`, which the body then owns: a short one is copied into a
  // block of the body's, joined to the piece before it when that ends where
  // it begins, so small texts between shared pieces cost no allocation and
  // no piece each; a long one keeps its own buffer.
  void Append(std::string text);

  std::span<const Piece> pieces() const { return list; }
  // The bytes of every piece together: what Content-Length counts.
  uint64_t size() const { return total; }
  bool empty() const { return total == 0; }
  // Every piece's bytes in one string, in order.
  std::string Join() const;

 private:
  std::vector<Piece> list;
  uint64_t total = 0;
  // The block that short texts are copied into, while it has room; never
  // shared with a copy, which starts blocks of its own.
  std::shared_ptr<std::string> block;
};

}  // namespace tessaly::api
