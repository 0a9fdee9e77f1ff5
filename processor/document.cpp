// The JSON form of a Document, as written to the index file and the API.
#include "processor/document.h"

#include "common/json_reader.h"

namespace tessaly::processor {

void WriteDocument(JsonWriter& out, const Document& doc) {
  out.BeginObject();
  out.Key("id"), out.String(doc.ID);
  out.Key("hash"), out.String(doc.Hash);
  out.Key("filename"), out.String(doc.Filename);
  out.Key("category"), out.String(doc.Category);
  out.Key("summary"), out.String(doc.Summary);
  out.Key("full_text"), out.String(doc.FullText);
  out.Key("pdf_path"), out.String(doc.PDFPath);
  out.Key("record_path"), out.String(doc.RecordPath);
  out.Key("processed_at"), out.String(FormatRFC3339Nano(doc.ProcessedAt));
  out.Key("is_expense"), out.Bool(doc.IsExpense);
  if (!doc.Amount.empty()) out.Key("amount"), out.String(doc.Amount);
  if (!doc.Vendor.empty()) out.Key("vendor"), out.String(doc.Vendor);
  if (!doc.Date.empty()) out.Key("date"), out.String(doc.Date);
  out.EndObject();
}

Status DecodeDocument(JsonNode& value, Document& doc) {
  auto decodeTime = [&doc](JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::String) {
      return Fail("json: cannot decode " + std::string(JsonTypeName(v)) +
                  " into time field \"processed_at\"");
    }
    auto parsed = ParseRFC3339(v.text);
    if (!parsed) return Fail("processed_at: not an RFC 3339 time: " + v.text);
    doc.ProcessedAt = *parsed;
    return {};
  };
  return JsonFields()
      .Text("id", doc.ID)
      .Text("hash", doc.Hash)
      .Text("filename", doc.Filename)
      .Text("category", doc.Category)
      .Text("summary", doc.Summary)
      .Text("full_text", doc.FullText)
      .Text("pdf_path", doc.PDFPath)
      .Text("record_path", doc.RecordPath)
      .Custom("processed_at", decodeTime)
      .Bool("is_expense", doc.IsExpense)
      .Text("amount", doc.Amount)
      .Text("vendor", doc.Vendor)
      .Text("date", doc.Date)
      .Decode(value);
}

Result<IndexContents> DecodeIndex(std::string_view text) {
  IndexContents contents;
  Status read = ParseJsonArray(text, [&contents](JsonNode&& element) -> Status {
    ++contents.count;
    if (element.kind == JsonNode::Kind::Null) return {};
    Document doc;
    if (Status decoded = DecodeDocument(element, doc); !decoded) return decoded;
    contents.docs.push_back(std::move(doc));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return contents;
}

size_t JsonSizeHint(const Document& doc) {
  const size_t text = doc.ID.size() + doc.Hash.size() + doc.Filename.size() + doc.Category.size() +
                      doc.Summary.size() + doc.FullText.size() + doc.PDFPath.size() +
                      doc.RecordPath.size() + doc.Amount.size() + doc.Vendor.size() +
                      doc.Date.size();
  // Keys, indentation and the time take under 320 bytes; escapes (line
  // breaks, mostly) add a little to the text.
  return text + text / 32 + 320;
}

std::string IndexJson(const std::vector<DocumentRef>& docs) {
  size_t size = 2;
  for (const DocumentRef& doc : docs) size += JsonSizeHint(*doc);
  JsonWriter out(2);
  out.Reserve(size);
  out.BeginArray();
  for (const DocumentRef& doc : docs) WriteDocument(out, *doc);
  out.EndArray();
  return out.Take();
}

}  // namespace tessaly::processor
