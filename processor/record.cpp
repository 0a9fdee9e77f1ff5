/*
 * Turns a document into its Markdown record, works out where that record lies, and reads the text
 * back into a document. RecordPath builds a path from the folder name that sanitizeCategory makes;
 * RecordLocation keeps the path a document carries when it fits and otherwise falls back on
 * RecordPath. RecordText and ReadRecordText are two halves of one format: the reader searches for
 * the very bytes the writer puts between fields, so both must change together. No state is kept
 * between calls.
 */
#include "processor/record.h"

#include <climits>

#include "common/file.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/timestamp.h"

namespace tessaly::processor {

std::string sanitizeCategory(std::string_view cat) {
  std::string folder = ToLowerSimple(cat);
  // Turning '/' into '-' keeps the category a single path element: "A/B c" becomes "a-b-c".
  // Different categories may share a folder; their records are told apart there by ID.
  for (char& c : folder) {
    // Control characters (NUL among them) have no place in a folder name.
    if (c == ' ' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '-';
  }
  if (folder == "." || folder == "..") folder.clear();
  if (folder.size() <= NAME_MAX) return folder;
  // Too long for one name: cut at a character boundary, and told apart from
  // other long names by the hash of the whole.
  const std::string hash = "-" + Sha256Hex(folder).substr(0, kCategoryHashDigits);
  // With 12 hash digits and the "-", 13 of 255 bytes are taken and the cut starts at 242. The loop
  // steps back over UTF-8 continuation bytes: if a three-byte character begins at 241, the cut
  // moves there and the whole character goes.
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
  // The two spaces before a line feed are Markdown's hard line break, and also part of the
  // separators ReadRecordText looks for.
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
  // Both layouts count: records/<ID>.md, for a category whose folder name is empty, and
  // records/<folder>/<ID>.md. The folder is not compared with the category.
  if (BaseName(recorded) == doc.ID + ".md" && (folder == records || DirName(folder) == records)) {
    return recorded;
  }
  return RecordPath(baseDir, doc.Category, doc.ID);
}

Result<Document> ReadRecordText(std::string_view text, std::string_view id) {
  constexpr std::string_view kFile = "  \n**Original File:** ", kCategory = "  \n**Category:** ",
                             kProcessed = "  \n**Processed:** ", kStored = "  \n**Stored PDF:** ",
                             kSummary = "\n\n## Summary\n\n", kFullText = "\n\n## Full Text\n\n";
  if (!text.starts_with("# ")) return Fail("no title line");
  if (!text.ends_with('\n')) return Fail("cut off: no line feed at the end");
  Document doc;
  doc.ID = std::string(id);
  // The file name stands in the title and again after the ID.
  const std::string idLine = "\n\n**ID:** " + doc.ID + std::string(kFile);
  std::string_view rest;
  // A file name may itself hold the words of the ID line, so a hit counts only if the same name
  // follows it, then the category label; otherwise the search moves on by one byte. For the title
  // "# a.pdf" the hit is at 7 and the name is the 5 bytes from 2.
  for (size_t at = text.find(idLine, 2);; at = text.find(idLine, at + 1)) {
    if (at == std::string_view::npos) return Fail("no ID line for " + doc.ID);
    const std::string_view name = text.substr(2, at - 2);
    rest = text.substr(at + idLine.size());
    if (rest.starts_with(name) && rest.substr(name.size()).starts_with(kCategory)) {
      doc.Filename = std::string(name);
      rest.remove_prefix(name.size() + kCategory.size());
      break;
    }
  }
  // The category runs to the first line of a processed time that reads as one.
  for (size_t at = rest.find(kProcessed);; at = rest.find(kProcessed, at + 1)) {
    if (at == std::string_view::npos) return Fail("no processed time");
    const std::string_view after = rest.substr(at + kProcessed.size());
    const size_t end = after.find(kStored);
    if (end == std::string_view::npos) return Fail("no stored file line");
    if (auto when = ParseRFC3339(after.substr(0, end))) {
      doc.Category = std::string(rest.substr(0, at));
      doc.ProcessedAt = *when;
      rest = after.substr(end + kStored.size());
      break;
    }
  }
  const size_t summary = rest.find(kSummary);
  if (summary == std::string_view::npos) return Fail("no summary heading");
  doc.PDFPath = std::string(rest.substr(0, summary));
  rest.remove_prefix(summary + kSummary.size());
  const size_t fullText = rest.find(kFullText);
  if (fullText == std::string_view::npos) return Fail("no full text heading");
  doc.Summary = std::string(rest.substr(0, fullText));
  rest.remove_prefix(fullText + kFullText.size());
  rest.remove_suffix(1);  // the line feed RecordText ends with
  doc.FullText = std::string(rest);
  return doc;
}

Status WriteRecord(const std::string& path, const Document& doc) {
  if (auto made = MakeDirs(DirName(path)); !made) return made;
  return ReplaceFile(path, RecordText(doc), 0644);
}

}  // namespace tessaly::processor
