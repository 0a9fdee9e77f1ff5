/*
 * Works on the text of a path alone. CleanPath splits it at slashes, drops or cancels elements and
 * rebuilds the rest; JoinPath passes its joined text through that, while BaseName and Extension
 * look from the end and clean nothing.
 */
#include "common/path.h"

#include <cstdlib>
#include <vector>

namespace tessaly {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  // Counted apart from `kept`, so a later '..' cannot cancel one: "../../a" counts two, then keeps
  // "a".
  size_t leadingParents = 0;  // '..' elements kept at the start of a relative path

  size_t pos = 0;
  // For "a/" the last turn starts at the end and finds an empty element, which is skipped; `end +
  // 1` then ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (!rooted) {
        ++leadingParents;
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < leadingParents; ++i) {
    if (i > 0) out += '/';
    out += "..";
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 || leadingParents > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (any) joined += '/';
    joined += element;
    any = true;
  }
  // CleanPath would turn an empty text into ".", hence the check.
  return any ? CleanPath(joined) : std::string();
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    // "a.tar.gz" gives ".gz", and ".profile" gives itself whole.
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

}  // namespace tessaly
