#include "api/body_pieces.h"

#include <utility>

namespace tessaly::api {
namespace {

// The longest text that Append copies onto the owned piece before it.
constexpr size_t kJoinedBytes = 512;

}  // namespace

void BodyPieces::Share(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (bytes.empty()) return;
  list.push_back({std::move(owner), bytes});
  total += bytes.size();
  lastCopy.reset();
}

void BodyPieces::Share(std::shared_ptr<const std::string> text) {
  const std::string_view bytes = *text;
  Share(std::move(text), bytes);
}

void BodyPieces::Append(std::string text) {
  if (text.empty()) return;
  total += text.size();
  // A short text joins the owned piece before it, unless a copy of this
  // body shares that piece and views its bytes; a long one keeps its own
  // buffer, not copied.
  if (text.size() <= kJoinedBytes && lastCopy && lastCopy.use_count() == 2) {
    lastCopy->append(text);
  } else {
    lastCopy = std::make_shared<std::string>(std::move(text));
    list.push_back({lastCopy, {}});
  }
  list.back().bytes = *lastCopy;
}

std::string BodyPieces::Join() const {
  std::string out;
  out.reserve(total);
  for (const Piece& piece : list) out.append(piece.bytes);
  return out;
}

}  // namespace tessaly::api
