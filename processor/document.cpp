// The JSON form of a Document, as written to the index file and the API.
#include "processor/document.h"

#include "common/json_reader.h"
#include "common/text.h"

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

namespace {

// The fields of the JSON form, in the order they are written.
struct Field {
  std::string_view key;
  enum Kind { kText, kBool, kTime } kind;
  std::string Document::*text;  // for kText
};
constexpr Field kFields[] = {
    {"id", Field::kText, &Document::ID},
    {"hash", Field::kText, &Document::Hash},
    {"filename", Field::kText, &Document::Filename},
    {"category", Field::kText, &Document::Category},
    {"summary", Field::kText, &Document::Summary},
    {"full_text", Field::kText, &Document::FullText},
    {"pdf_path", Field::kText, &Document::PDFPath},
    {"record_path", Field::kText, &Document::RecordPath},
    {"processed_at", Field::kTime, nullptr},
    {"is_expense", Field::kBool, nullptr},
    {"amount", Field::kText, &Document::Amount},
    {"vendor", Field::kText, &Document::Vendor},
    {"date", Field::kText, &Document::Date},
};

// The field for a member's key: the one it names exactly, or else the first
// it names without regard to case; nullptr for an unknown key.
const Field* FindField(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : kFields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

Error TypeError(const Field& field, const JsonNode& value) {
  const std::string_view want = field.kind == Field::kText   ? "string"
                                : field.kind == Field::kBool ? "boolean"
                                                             : "time";
  return Error("json: cannot decode " + std::string(JsonTypeName(value)) + " into " +
               std::string(want) + " field \"" + std::string(field.key) + "\"");
}

}  // namespace

// The same rules as JsonFields, with the fields in a table of their own: an
// index holds many documents, and this runs once for each.
Status DecodeDocument(JsonNode& value, Document& doc) {
  if (value.kind == JsonNode::Kind::Null) return {};
  if (value.kind != JsonNode::Kind::Object) {
    return Fail("json: cannot decode " + std::string(JsonTypeName(value)) + " into an object");
  }
  for (auto& [key, member] : value.members) {
    const Field* field = FindField(key);
    if (field == nullptr || member.kind == JsonNode::Kind::Null) continue;
    switch (field->kind) {
      case Field::kText:
        if (member.kind != JsonNode::Kind::String)
          return std::unexpected(TypeError(*field, member));
        doc.*field->text = std::move(member.text);
        break;
      case Field::kBool:
        if (member.kind != JsonNode::Kind::Bool) return std::unexpected(TypeError(*field, member));
        doc.IsExpense = member.boolean;
        break;
      case Field::kTime: {
        if (member.kind != JsonNode::Kind::String)
          return std::unexpected(TypeError(*field, member));
        auto parsed = ParseRFC3339(member.text);
        if (!parsed) return Fail("processed_at: not an RFC 3339 time: " + member.text);
        doc.ProcessedAt = *parsed;
        break;
      }
    }
  }
  return {};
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

Status WriteIndexJson(const std::vector<DocumentRef>& docs,
                      const std::function<Status(std::string_view)>& put) {
  // One buffer of a little over the piece size, written out and used again,
  // so that a large index costs no more memory than a piece.
  constexpr size_t kPiece = 1 << 20;
  JsonWriter out(2);
  out.Reserve(2 * kPiece);
  out.BeginArray();
  for (const DocumentRef& doc : docs) {
    WriteDocument(out, *doc);
    if (out.str().size() >= kPiece) {
      if (Status written = out.Flush(put); !written) return written;
    }
  }
  out.EndArray();
  return out.Flush(put);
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
