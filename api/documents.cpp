// One document and the trash: showing, editing, analysing again, deleting
// into the trash, restoring and removing for good.
//
// The routes that change data take only PATCH, DELETE, or POST with a JSON
// body, which a page of another origin cannot send without a pre-flight, and
// the pre-flights grant neither PATCH nor DELETE (corsMiddleware).
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "api/change_answers.h"
#include "api/server.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "processor/processor.h"
#include "processor/tags.h"

namespace tessaly::api {
namespace {

// The largest edit body read: a transcription fits many times over.
constexpr size_t kMaxEditBody = 16 << 20;
// The most bytes a field of an edit may hold; the file name may hold what
// one file name can (NAME_MAX).
constexpr size_t kMaxCategoryBytes = 1000;     // the category and the vendor
constexpr size_t kMaxSummaryBytes = 64 << 10;  // the summary and the note
constexpr size_t kMaxFullTextBytes = 8 << 20;
constexpr size_t kMaxShortFieldBytes = 100;  // the amount and the date

// The document as /doc/<id> shows it, with its entity tag.
Response DocumentResponse(const processor::Document& doc) {
  JsonWriter out;
  out.Reserve(processor::JsonSizeHint(doc));
  processor::WriteDocument(out, doc);
  Response resp = JsonResponse(out.Take());
  resp.headers["ETag"] = processor::ETagOf(doc);
  return resp;
}

void WriteTrashEntry(JsonWriter& out, const processor::TrashEntry& entry) {
  out.BeginObject();
  out.Key("deleted_at"), out.String(FormatRFC3339Nano(entry.deletedAt));
  out.Key("document"), processor::WriteDocument(out, *entry.doc);
  out.EndObject();
}

// The edit a PATCH body asks for, or why it cannot be one.
Result<processor::DocumentEdit> ReadEdit(std::string_view body) {
  auto value = ParseJson(body);
  if (!value) return Fail("invalid JSON: " + value.error().text());
  if (value->kind != JsonNode::Kind::Object) {
    return Fail("the body must be a JSON object of the fields to change");
  }
  processor::DocumentEdit edit;
  // Each text field with the most bytes it may hold.
  struct TextField {
    std::string_view key;
    std::optional<std::string> processor::DocumentEdit::*field;
    size_t limit;
  };
  static constexpr TextField kTexts[] = {
      {"category", &processor::DocumentEdit::category, kMaxCategoryBytes},
      {"summary", &processor::DocumentEdit::summary, kMaxSummaryBytes},
      {"full_text", &processor::DocumentEdit::fullText, kMaxFullTextBytes},
      {"amount", &processor::DocumentEdit::amount, kMaxShortFieldBytes},
      {"vendor", &processor::DocumentEdit::vendor, kMaxCategoryBytes},
      {"date", &processor::DocumentEdit::date, kMaxShortFieldBytes},
      {"filename", &processor::DocumentEdit::filename, NAME_MAX},
      {"note", &processor::DocumentEdit::note, kMaxSummaryBytes},
  };
  static constexpr std::string_view kFixed[] = {"id", "hash", "processed_at", "pdf_path",
                                                "record_path"};
  for (auto& [key, member] : value->members) {
    const std::string shown = "\"" + EscapeControl(key) + "\"";
    if (key == "is_expense") {
      if (member.kind != JsonNode::Kind::Bool) {
        return Fail("field " + shown + " must be a boolean, not " +
                    std::string(JsonTypeName(member)));
      }
      edit.isExpense = member.boolean;
      continue;
    }
    if (key == "tags") {
      auto tags = ReadTags(member);
      if (!tags) return tessaly::unexpected(std::move(tags.error()));
      edit.tags = std::move(*tags);
      continue;
    }
    const TextField* text = nullptr;
    for (const TextField& candidate : kTexts) {
      if (candidate.key == key) text = &candidate;
    }
    if (text == nullptr) {
      for (std::string_view fixed : kFixed) {
        if (fixed == key) return Fail("field " + shown + " cannot be set");
      }
      return Fail("unknown field " + shown +
                  " (the fields are category, summary, full_text, is_expense, amount, vendor, "
                  "date, filename, tags and note)");
    }
    if (member.kind != JsonNode::Kind::String) {
      return Fail("field " + shown + " must be a string, not " + std::string(JsonTypeName(member)));
    }
    if (member.text.size() > text->limit) {
      return Fail("field " + shown + " holds " + std::to_string(member.text.size()) +
                  " bytes, more than the " + std::to_string(text->limit) + " it may hold");
    }
    edit.*text->field = std::move(member.text);
  }
  if (edit.filename &&
      (edit.filename->empty() || *edit.filename == "." || *edit.filename == ".." ||
       edit.filename->find('/') != std::string::npos || HasControlCharacter(*edit.filename))) {
    return Fail(
        "field \"filename\" must be a file name: one path element, not empty, \".\" or \"..\", "
        "without '/' or control characters");
  }
  return edit;
}

// Written from the bytes the catalogue keeps.
Response Show(processor::Processor& proc, std::string_view id) {
  const std::shared_ptr<const processor::DocumentJson> json = proc.GetDocumentJson(id);
  if (!json) return ErrorResponse(404, "Document not found");
  std::string body;
  body.reserve(json->WholeSizeHint() + 1);
  json->AppendWhole(body);
  const std::string etag = processor::ETagOfJson(body);
  Response resp = JsonResponse(std::move(body));
  resp.headers["ETag"] = etag;
  return resp;
}

Response Edit(processor::Processor& proc, const Request& req, std::string_view id) {
  auto body = ReadJsonBody(req, kMaxEditBody);
  if (!body) return std::move(body.error());
  auto edit = ReadEdit(*body);
  if (!edit) return ReasonResponse(400, edit.error());
  auto edited = proc.EditDocument(id, *edit, IfMatch(req));
  if (!edited) return ChangeFailed(edited.error(), "Failed to edit document");
  return DocumentResponse(**edited);
}

// The analysis an analyze body asks for: {} (or nothing) for the one new
// papers get, {"with": "builtin"} or {"with": "model"}; or why it asks for
// none.
Result<processor::AnalysisChoice> ReadAnalysisChoice(std::string_view body) {
  using processor::AnalysisChoice;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return AnalysisChoice::kDefault;
  auto value = ParseJson(body);
  if (!value) return Fail("invalid JSON: " + value.error().text());
  if (value->kind != JsonNode::Kind::Object) {
    return Fail(
        "the body must be a JSON object: {}, {\"with\": \"builtin\"} or {\"with\": \"model\"}");
  }
  AnalysisChoice choice = AnalysisChoice::kDefault;
  for (auto& [key, member] : value->members) {
    if (key != "with")
      return Fail("unknown field \"" + EscapeControl(key) + "\" (the field is with)");
    if (member.kind == JsonNode::Kind::String && member.text == "builtin") {
      choice = AnalysisChoice::kBuiltin;
    } else if (member.kind == JsonNode::Kind::String && member.text == "model") {
      choice = AnalysisChoice::kModel;
    } else {
      return Fail("field \"with\" must be \"builtin\" or \"model\"");
    }
  }
  return choice;
}

Response Analyze(processor::Processor& proc, const Request& req, std::string_view id) {
  constexpr size_t kMaxAnalyzeBody = 64 << 10;
  auto body = ReadJsonBody(req, kMaxAnalyzeBody);
  if (!body) return std::move(body.error());
  auto with = ReadAnalysisChoice(*body);
  if (!with) return ReasonResponse(400, with.error());
  auto analysed = proc.ReanalyzeDocument(id, IfMatch(req), *with);
  // A failed analysis answers as a failed upload does.
  if (!analysed) return ChangeFailed(analysed.error(), "Failed to process file");
  return DocumentResponse(**analysed);
}

Response Delete(processor::Processor& proc, const Request& req, std::string_view id) {
  auto deleted = proc.DeleteDocument(id, IfMatch(req));
  if (!deleted) return ChangeFailed(deleted.error(), "Failed to delete document");
  JsonWriter out;
  WriteTrashEntry(out, *deleted);
  return JsonResponse(out.Take());
}

void WriteInboxTrashEntry(JsonWriter& out, const processor::InboxTrashEntry& entry) {
  out.BeginObject();
  out.Key("kind"), out.String("inbox");
  out.Key("id"), out.String(entry.id);
  out.Key("name"), out.String(entry.name);
  out.Key("size"), out.Int(static_cast<int64_t>(entry.size));
  out.Key("deleted_at"), out.String(FormatRFC3339Nano(entry.deletedAt));
  out.EndObject();
}

// The deleted documents and the files removed from the inbox, the most
// recently removed first.
Response ListTrash(processor::Processor& proc) {
  const std::vector<processor::TrashEntry> docs = proc.ListTrash();
  const std::vector<processor::InboxTrashEntry> files = proc.ListInboxTrash();
  size_t size = 128 + 160 * files.size();
  for (const processor::TrashEntry& entry : docs) size += processor::JsonSizeHint(*entry.doc);
  JsonWriter out;
  out.Reserve(size);
  out.BeginObject();
  out.Key("count"), out.Int(static_cast<int64_t>(docs.size() + files.size()));
  out.Key("trash");
  out.BeginArray();
  auto later = [](const Timestamp& a, const Timestamp& b) {
    return std::pair(a.seconds, a.subseconds) > std::pair(b.seconds, b.subseconds);
  };
  auto doc = docs.begin();
  auto file = files.begin();
  while (doc != docs.end() || file != files.end()) {
    if (file == files.end() || (doc != docs.end() && !later(file->deletedAt, doc->deletedAt))) {
      WriteTrashEntry(out, *doc++);
    } else {
      WriteInboxTrashEntry(out, *file++);
    }
  }
  out.EndArray();
  out.EndObject();
  return JsonResponse(out.Take());
}

// The answer for an inbox file's trash entry that could not be restored or
// removed.
Response InboxTrashFailed(const Error& error, std::string_view failed) {
  if (error.sysErrno() == ENOENT) return ErrorResponse(404, "Document not found in the trash");
  return ErrorResponse(500, std::string(failed) + ": " + error.text());
}

Response RestoreInboxFile(processor::Processor& proc, const Request& req, std::string_view id) {
  if (!HasJsonBody(req)) return NotJson();
  auto restored = proc.RestoreInboxFile(id);
  if (!restored) return InboxTrashFailed(restored.error(), "Failed to restore file");
  JsonWriter out;
  out.BeginObject();
  out.Key("id"), out.String(id);
  out.Key("restored_as"), out.String(*restored);
  out.EndObject();
  return JsonResponse(out.Take());
}

// The answer for a trash entry removed for good: {"id": ..., "status": "removed"}.
Response RemovedResponse(std::string_view id) {
  JsonWriter out;
  out.BeginObject();
  out.Key("id"), out.String(id);
  out.Key("status"), out.String("removed");
  out.EndObject();
  return JsonResponse(out.Take());
}

Response PurgeInboxFile(processor::Processor& proc, std::string_view id) {
  if (Status purged = proc.PurgeInboxFile(id); !purged) {
    return InboxTrashFailed(purged.error(), "Failed to remove file");
  }
  return RemovedResponse(id);
}

Response Restore(processor::Processor& proc, const Request& req, std::string_view id) {
  if (!HasJsonBody(req)) return NotJson();
  auto restored = proc.RestoreDocument(id);
  if (!restored) {
    return ChangeFailed(restored.error(), "Failed to restore document",
                        "Document not found in the trash");
  }
  return DocumentResponse(**restored);
}

Response Purge(processor::Processor& proc, std::string_view id) {
  auto purged = proc.PurgeDocument(id);
  if (!purged) {
    return ChangeFailed(purged.error(), "Failed to remove document",
                        "Document not found in the trash");
  }
  return RemovedResponse(id);
}

// The element of `path` after `prefix`, up to the next '/'.
std::string_view IdAfter(std::string_view path, std::string_view prefix) {
  path.remove_prefix(std::min(path.size(), prefix.size()));
  return path.substr(0, path.find('/'));
}

}  // namespace

Response Server::handleDoc(const Request& req) {
  std::string_view id = req.path;
  if (id.starts_with("/doc/")) id.remove_prefix(5);
  if (id.empty()) return ErrorResponse(400, "Document ID required");
  if (req.method == "PATCH") return Edit(*proc, req, id);
  if (req.method == "DELETE") return Delete(*proc, req, id);
  return Show(*proc, id);
}

Response Server::handleAnalyze(const Request& req) {
  return Analyze(*proc, req, IdAfter(req.path, "/doc/"));
}

Response Server::handleTrash(const Request&) { return ListTrash(*proc); }

// An inbox file's trash ID never has the form of a document's.
Response Server::handleRestore(const Request& req) {
  const std::string_view id = IdAfter(req.path, "/trash/");
  if (id.starts_with(processor::kInboxTrashPrefix)) return RestoreInboxFile(*proc, req, id);
  return Restore(*proc, req, id);
}

Response Server::handlePurge(const Request& req) {
  const std::string_view id = IdAfter(req.path, "/trash/");
  if (id.starts_with(processor::kInboxTrashPrefix)) return PurgeInboxFile(*proc, id);
  return Purge(*proc, id);
}

}  // namespace tessaly::api
