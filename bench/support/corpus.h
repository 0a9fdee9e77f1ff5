// A catalogue generated for the benchmarks, the same on every run: shaped
// like a real archive, with a rare word planted in about one document in a
// hundred.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/document.h"

namespace tessaly::bench {

// The word planted in about 1 % of the documents, and a word in none.
inline constexpr std::string_view kRareWord = "zephyrquartz";
inline constexpr std::string_view kMissingWord = "zephyrquartzite";

// `count` documents under the data root `baseDir`: summaries of about 250
// bytes, transcriptions of about 3 KB with line breaks and tabs, about 45 %
// with text beyond ASCII, about 55 % expenses.
std::vector<processor::DocumentRef> GenerateDocuments(int count, const std::string& baseDir);

// A copy of `like` under an ID that no other document of this process has
// (`prefix` and 11 hex digits), its hash made from that ID: a new document
// for each commit a benchmark makes. Safe from several threads at once.
processor::DocumentRef WithNewId(const processor::DocumentRef& like, char prefix);

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A data root, <scratch folder>/documents, with the folders the service
// keeps (index, inbox, store, exports) and an index file of the documents
// given, made for the data root: `count` generated ones (GenerateDocuments),
// or those `documents` makes; no index file for none.
struct DataRoot {
  using Documents = std::function<std::vector<processor::DocumentRef>(const std::string& base)>;

  explicit DataRoot(int count = 0);
  explicit DataRoot(const Documents& documents);

  ScratchDir dir;
  const std::string base;       // the data root
  const std::string indexPath;  // base + "/index/master.json"
  size_t indexBytes = 0;        // of the index file written
};

}  // namespace tessaly::bench
