#include "api/body_pieces.h"

#include <utility>

namespace tessaly::api {
namespace {

// Short texts that the body owns are copied into blocks of this size, which
// never grow beyond it, so the bytes already in a block stay where they are.
constexpr size_t kBlockBytes = 4096;
// A longer text keeps its own buffer, not copied.
constexpr size_t kCopiedBytes = kBlockBytes / 4;

}  // namespace

BodyPieces::BodyPieces(const BodyPieces& other) : list(other.list), total(other.total) {}

BodyPieces& BodyPieces::operator=(const BodyPieces& other) {
  list = other.list;
  total = other.total;
  block.reset();
  return *this;
}

void BodyPieces::Share(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (bytes.empty()) return;
  list.push_back({std::move(owner), bytes});
  total += bytes.size();
}

void BodyPieces::Share(std::shared_ptr<const std::string> text) {
  const std::string_view bytes = *text;
  Share(std::move(text), bytes);
}

void BodyPieces::Append(std::string text) {
  if (text.empty()) return;
  if (text.size() > kCopiedBytes) {
    auto own = std::make_shared<const std::string>(std::move(text));
    const std::string_view bytes = *own;
    Share(std::move(own), bytes);
    return;
  }
  total += text.size();
  std::shared_ptr<const void> owner;
  if (!block || block->capacity() - block->size() < text.size()) {
    block = std::make_shared<std::string>();
    block->reserve(kBlockBytes);
    owner = block;  // the block's first piece keeps it alive for all of them
  }
  const char* at = block->data() + block->size();
  block->append(text);  // within its capacity: nothing moves
  if (!owner && !list.empty() && list.back().bytes.data() + list.back().bytes.size() == at) {
    list.back().bytes = {list.back().bytes.data(), list.back().bytes.size() + text.size()};
    return;
  }
  list.push_back({std::move(owner), {at, text.size()}});
}

std::string BodyPieces::Join() const {
  std::string out;
  out.reserve(total);
  for (const Piece& piece : list) out.append(piece.bytes);
  return out;
}

}  // namespace tessaly::api
