// The JSON form of a Document, as written to the index file and the API.
#include "processor/document.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/json_reader.h"
#include "common/sha256.h"
#include "common/text.h"

namespace tessaly::processor {

void WriteDocument(JsonWriter& out, const Document& doc) {
  out.BeginObject();
  WriteDocumentMembers(out, doc, true);
  out.EndObject();
}

void WriteDocumentMembers(JsonWriter& out, const Document& doc, bool fullText) {
  WriteDocumentHead(out, doc);
  if (fullText) out.Key("full_text"), out.String(doc.FullText);
  WriteDocumentTail(out, doc);
}

void WriteDocumentHead(JsonWriter& out, const Document& doc) {
  out.Key("id"), out.String(doc.ID);
  out.Key("hash"), out.String(doc.Hash);
  out.Key("filename"), out.String(doc.Filename);
  out.Key("category"), out.String(doc.Category);
  out.Key("summary"), out.String(doc.Summary);
}

void WriteDocumentTail(JsonWriter& out, const Document& doc) {
  out.Key("pdf_path"), out.String(doc.PDFPath);
  out.Key("record_path"), out.String(doc.RecordPath);
  out.Key("processed_at"), out.String(FormatRFC3339Nano(doc.ProcessedAt));
  out.Key("is_expense"), out.Bool(doc.IsExpense);
  if (!doc.Amount.empty()) out.Key("amount"), out.String(doc.Amount);
  if (!doc.Vendor.empty()) out.Key("vendor"), out.String(doc.Vendor);
  if (!doc.Date.empty()) out.Key("date"), out.String(doc.Date);
  if (!doc.Analysis.empty()) out.Key("analysis"), out.String(doc.Analysis);
  if (!doc.Tags.empty()) {
    out.Key("tags"), out.BeginArray();
    for (const std::string& tag : doc.Tags) out.String(tag);
    out.EndArray();
  }
  if (!doc.Note.empty()) out.Key("note"), out.String(doc.Note);
}

bool AnalysisFailed(const Document& doc) {
  return doc.Category == "other" && doc.Summary == "Failed to parse document";
}

std::string ETagOf(const Document& doc) {
  JsonWriter out;
  out.Reserve(JsonSizeHint(doc));
  WriteDocument(out, doc);
  return ETagOfJson(out.str());
}

std::string ETagOfJson(std::string_view json) {
  return "\"" + Sha256Hex(json).substr(0, 20) + "\"";
}

namespace {

// The fields of the JSON form, in the order they are written.
struct Field {
  std::string_view key;
  enum Kind { kText, kBool, kTime, kTexts } kind;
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
    {"analysis", Field::kText, &Document::Analysis},
    {"tags", Field::kTexts, nullptr},
    {"note", Field::kText, &Document::Note},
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
  const std::string_view want = field.kind == Field::kText    ? "string"
                                : field.kind == Field::kBool  ? "boolean"
                                : field.kind == Field::kTexts ? "array of strings"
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
          return tessaly::unexpected(TypeError(*field, member));
        doc.*field->text = std::move(member.text);
        break;
      case Field::kBool:
        if (member.kind != JsonNode::Kind::Bool)
          return tessaly::unexpected(TypeError(*field, member));
        doc.IsExpense = member.boolean;
        break;
      case Field::kTime: {
        if (member.kind != JsonNode::Kind::String)
          return tessaly::unexpected(TypeError(*field, member));
        auto parsed = ParseRFC3339(member.text);
        if (!parsed) return Fail("processed_at: not an RFC 3339 time: " + member.text);
        doc.ProcessedAt = *parsed;
        break;
      }
      case Field::kTexts: {
        if (member.kind != JsonNode::Kind::Array)
          return tessaly::unexpected(TypeError(*field, member));
        std::vector<std::string> texts;
        texts.reserve(member.elements.size());
        for (JsonNode& element : member.elements) {
          if (element.kind != JsonNode::Kind::String)
            return tessaly::unexpected(TypeError(*field, element));
          texts.push_back(std::move(element.text));
        }
        doc.Tags = std::move(texts);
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
  if (!read) return tessaly::unexpected(read.error());
  return contents;
}

size_t JsonSizeHint(const Document& doc) {
  const size_t text = doc.ID.size() + doc.Hash.size() + doc.Filename.size() + doc.Category.size() +
                      doc.Summary.size() + doc.FullText.size() + doc.PDFPath.size() +
                      doc.RecordPath.size() + doc.Amount.size() + doc.Vendor.size() +
                      doc.Date.size() + doc.Analysis.size() + doc.Note.size();
  size_t tags = 0;
  for (const std::string& tag : doc.Tags) tags += tag.size() + 8;
  // Keys, indentation and the time take under 320 bytes; escapes (line
  // breaks, mostly) add a little to the text.
  return text + text / 32 + 320 + tags;
}

namespace {

// The index text of docs[begin, end) as array elements: from the array's
// '[' for the first group, from the ',' before its first element for a
// later one; without the array's end.
std::string GroupText(const std::vector<DocumentRef>& docs, size_t begin, size_t end,
                      std::string buffer = {}) {
  size_t size = 2;
  for (size_t i = begin; i < end; ++i) size += JsonSizeHint(*docs[i]);
  JsonWriter out(2, std::move(buffer));
  out.Reserve(size);
  out.BeginArray();
  for (size_t i = begin; i < end; ++i) WriteDocument(out, *docs[i]);
  std::string text = out.Take();
  if (begin > 0) text[0] = ',';  // "[\n  {" and ",\n  {" differ in that byte only
  return text;
}

}  // namespace

Status WriteIndexJson(const std::vector<DocumentRef>& docs,
                      const std::function<Status(std::string_view)>& put) {
  // Groups of documents of about 1 MiB of text each are serialised by a few
  // worker threads at once, while this thread writes the groups out in
  // order; the workers run at most kAhead groups ahead of the writing, so
  // that a large index costs only a few groups of memory.
  constexpr size_t kGroupBytes = 1 << 20;
  constexpr size_t kAhead = 8;
  std::vector<size_t> bounds{0};
  for (size_t i = 0, bytes = 0; i < docs.size(); ++i) {
    bytes += JsonSizeHint(*docs[i]);
    if (bytes >= kGroupBytes || i + 1 == docs.size()) {
      bounds.push_back(i + 1);
      bytes = 0;
    }
  }
  const size_t groups = bounds.size() - 1;
  if (groups <= 1) return put(IndexJson(docs));

  struct Group {
    std::string text;
    bool ready = false;
  };
  std::vector<Group> done(groups);  // guarded by mu
  // The texts written out, kept for the next groups: each group is made in
  // memory that is already the process's, not in pages fresh from the system.
  std::vector<std::string> spare;  // guarded by mu
  std::mutex mu;
  std::condition_variable changed;
  size_t next = 0;     // the next group to serialise; guarded by mu
  size_t written = 0;  // groups handed to `put`; guarded by mu
  bool stop = false;   // guarded by mu
  auto serialise = [&] {
    for (;;) {
      size_t group;
      std::string buffer;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return stop || next == groups || next < written + kAhead; });
        if (stop || next == groups) return;
        group = next++;
        if (!spare.empty()) {
          buffer = std::move(spare.back());
          spare.pop_back();
        }
      }
      std::string text = GroupText(docs, bounds[group], bounds[group + 1], std::move(buffer));
      {
        std::lock_guard lock(mu);
        done[group].text = std::move(text);
        done[group].ready = true;
      }
      changed.notify_all();
    }
  };
  Status status;
  {
    // The workers live only for this call.
    std::vector<std::jthread> workers;
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < std::min<size_t>(count, groups); ++i) workers.emplace_back(serialise);
    for (size_t group = 0; group < groups && status; ++group) {
      std::string text;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return done[group].ready; });
        text = std::move(done[group].text);
        written = group + 1;
      }
      changed.notify_all();
      status = put(text);
      std::lock_guard lock(mu);
      spare.push_back(std::move(text));
    }
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    changed.notify_all();
  }
  if (!status) return status;
  return put("\n]");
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
