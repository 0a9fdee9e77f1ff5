// The catalogue record of one archived document and its JSON form.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/timestamp.h"

namespace tessaly::processor {

// The catalogue record of one archived document. Filled completely before it
// enters the catalogue and never changed afterwards.
struct Document {
  std::string ID;        // first 12 hex digits of Hash
  std::string Hash;      // SHA-256 of the file's bytes, 64 lower-case hex digits
  std::string Filename;  // last path element of the input file's name
  std::string Category;  // as the analysis returned it
  std::string Summary;
  std::string FullText;
  std::string PDFPath;     // the archived copy in store (for images too)
  std::string RecordPath;  // the Markdown record
  Timestamp ProcessedAt;   // when the analysis finished, with its UTC offset
  bool IsExpense = false;
  std::string Amount;  // left out of the JSON form when empty
  std::string Vendor;  // left out of the JSON form when empty
  std::string Date;    // left out of the JSON form when empty
  // Which analysis read it: empty for the hosted default model (and left
  // out of the JSON form then), else "builtin" or the model's name.
  std::string Analysis;
  // The person's own labels (processor/tags.h) and note; left out of the
  // JSON form when empty.
  std::vector<std::string> Tags;
  std::string Note;
};

// Whether the analysis reply could not be read as a result: the document
// holds what stands in for one (category "other", summary "Failed to parse
// document").
bool AnalysisFailed(const Document& doc);
using DocumentRef = std::shared_ptr<const Document>;

// Writes the JSON object form of `doc`: keys id, hash, filename, category,
// summary, full_text, pdf_path, record_path, processed_at, is_expense, then
// amount, vendor, date, analysis, tags (an array of strings) and note when
// they are not empty.
void WriteDocument(JsonWriter& out, const Document& doc);

// The members of that object, in the same order, within braces that the
// caller writes; full_text only when `fullText`.
void WriteDocumentMembers(JsonWriter& out, const Document& doc, bool fullText);

// Those before full_text (id to summary), and those after it (pdf_path on).
void WriteDocumentHead(JsonWriter& out, const Document& doc);
void WriteDocumentTail(JsonWriter& out, const Document& doc);

// The strong validator of `doc` as HTTP answers carry it: a quoted hash of
// its JSON form, so that it changes whenever any field does.
std::string ETagOf(const Document& doc);

// The same made from the JSON form's bytes themselves.
std::string ETagOfJson(std::string_view json);

// Reads the JSON object form into `doc`, taking its texts out of `value`:
// keys match without regard to case (an exact match first), the last
// non-null value for a key counts, unknown keys are ignored, a wrong-typed
// value or a processed_at that is not an RFC 3339 time fails.
Status DecodeDocument(JsonNode& value, Document& doc);

// What an index file's text holds: its documents in file order, without the
// null elements, and the number of elements, nulls included.
struct IndexContents {
  std::vector<Document> docs;
  size_t count = 0;
};

// Reads an index file's text: a JSON array of documents (null elements are
// skipped) or a lone null. Fails, as a whole, on any element that is neither
// null nor a document.
Result<IndexContents> DecodeIndex(std::string_view text);

// About the size of the JSON form of `doc` in either layout, a little over
// for most documents: room to reserve so that a text of many is written into
// one buffer.
size_t JsonSizeHint(const Document& doc);

// The index file's text for `docs`: an indented JSON array, two spaces per
// level, no line feed after the final ']'; "[]" when empty.
std::string IndexJson(const std::vector<DocumentRef>& docs);

// The same text handed to `put` in pieces of about 1 MiB, in order, as it is
// written (by a few threads of its own for a large index, which end before it
// returns); the first failure of `put` ends it. `put` runs on the calling
// thread.
Status WriteIndexJson(const std::vector<DocumentRef>& docs,
                      const std::function<Status(std::string_view)>& put);

}  // namespace tessaly::processor
