#include "processor/record.h"

#include <climits>

#include "common/file.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"

namespace tessaly::processor {

std::string sanitizeCategory(std::string_view cat) {
  std::string folder = ToLowerSimple(cat);
  for (char& c : folder) {
    // Control characters (NUL among them) have no place in a folder name.
    if (c == ' ' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '-';
  }
  if (folder == "." || folder == "..") folder.clear();
  if (folder.size() <= NAME_MAX) return folder;
  // Too long for one name: cut at a character boundary, and told apart from
  // other long names by the hash of the whole.
  const std::string hash = "-" + Sha256Hex(folder).substr(0, kCategoryHashDigits);
  size_t cut = NAME_MAX - hash.size();
  while (cut > 0 && (static_cast<unsigned char>(folder[cut]) & 0xC0) == 0x80) --cut;
  folder.resize(cut);
  return folder + hash;
}

std::string RecordPath(std::string_view baseDir, std::string_view category, std::string_view id) {
  return JoinPath({baseDir, "records", sanitizeCategory(category), std::string(id) + ".md"});
}

std::string RecordText(const Document& doc) {
  std::string r;
  r.reserve(256 + doc.Summary.size() + doc.FullText.size());
  r += "# " + doc.Filename + "\n\n";
  r += "**ID:** " + doc.ID + "  \n";
  r += "**Original File:** " + doc.Filename + "  \n";
  r += "**Category:** " + doc.Category + "  \n";
  r += "**Processed:** " + FormatRFC3339(doc.ProcessedAt) + "  \n";
  r += "**Stored PDF:** " + doc.PDFPath + "\n\n";
  r += "## Summary\n\n" + doc.Summary + "\n\n";
  r += "## Full Text\n\n" + doc.FullText + "\n";
  return r;
}

std::string RecordLocation(std::string_view baseDir, const Document& doc) {
  const std::string records = JoinPath({baseDir, "records"});
  const std::string recorded = CleanPath(doc.RecordPath);
  const std::string folder = DirName(recorded);
  if (BaseName(recorded) == doc.ID + ".md" && (folder == records || DirName(folder) == records)) {
    return recorded;
  }
  return RecordPath(baseDir, doc.Category, doc.ID);
}

Status WriteRecord(const std::string& path, const Document& doc) {
  if (auto made = MakeDirs(DirName(path)); !made) return made;
  return ReplaceFile(path, RecordText(doc), 0644);
}

}  // namespace tessaly::processor
