// POST /docs/bulk: reading the body, what each action makes of a document,
// and the handler between them.
#include "api/bulk.h"

#include <algorithm>
#include <memory>
#include <set>

#include "api/change_answers.h"
#include "api/find.h"
#include "api/server.h"
#include "api/url.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "processor/processor.h"
#include "processor/tags.h"

namespace tessaly::api {
namespace {

// The largest body read: ten thousand IDs, or as many documents' fields to
// set, with room to spare.
constexpr size_t kMaxBulkBody = 16 << 20;
constexpr size_t kMostValueBytes = 1000;  // a category or a vendor, as PATCH takes them

using Kind = BulkAction::Kind;

struct ActionName {
  std::string_view name;
  Kind kind;
};
// ReadBulkRequest looks actions up here, but its error text lists the names again. A new action
// needs an entry here, a name in that text, a case in MemberOf if it has a member of its own, and
// a case in ApplyBulkAction or a branch in handleBulk.
constexpr ActionName kActions[] = {
    {"set_category", Kind::kSetCategory},
    {"set_vendor", Kind::kSetVendor},
    {"add_tags", Kind::kAddTags},
    {"remove_tags", Kind::kRemoveTags},
    {"delete", Kind::kDelete},
    {"restore", Kind::kRestore},
    {"analyze", Kind::kAnalyze},
    {"set", Kind::kSet},
};

std::string Shown(std::string_view key) { return "\"" + EscapeControl(key) + "\""; }

// Moves the text out of the node, so a node can be read only once. The limit counts bytes, not
// characters: 1000 pass, 1001 are refused. An empty string is accepted.
Result<std::string> ReadText(JsonNode& value, std::string_view key) {
  if (value.kind != JsonNode::Kind::String) {
    return Fail("field " + Shown(key) + " must be a string, not " +
                std::string(JsonTypeName(value)));
  }
  if (value.text.size() > kMostValueBytes) {
    return Fail("field " + Shown(key) + " holds " + std::to_string(value.text.size()) +
                " bytes, more than the " + std::to_string(kMostValueBytes) + " it may hold");
  }
  return std::move(value.text);
}

// Neither repeated IDs nor their number is checked here; handleBulk removes repeats and applies
// the limit. An empty array is read as an empty list, not refused.
Result<std::vector<std::string>> ReadIds(JsonNode& value) {
  if (value.kind != JsonNode::Kind::Array) {
    return Fail("field \"ids\" must be an array of document IDs, not " +
                std::string(JsonTypeName(value)));
  }
  std::vector<std::string> ids;
  ids.reserve(value.elements.size());
  for (JsonNode& element : value.elements) {
    if (element.kind != JsonNode::Kind::String || element.text.empty()) {
      return Fail("field \"ids\" must hold document IDs, not " +
                  std::string(element.kind == JsonNode::Kind::String ? "an empty string"
                                                                     : JsonTypeName(element)));
    }
    ids.push_back(std::move(element.text));
  }
  return ids;
}

// The query string of a /find for the object `value` of its parameters.
Result<std::string> ReadFind(JsonNode& value) {
  if (value.kind != JsonNode::Kind::Object) {
    return Fail("field \"find\" must be an object of /find's parameters, not " +
                std::string(JsonTypeName(value)));
  }
  // The characters a URL leaves unreserved stay as they are. The rest is encoded, so that a "&" or
  // "=" inside a value cannot end the parameter early. Taking unsigned char keeps bytes above 127
  // out of the ranges.
  auto keep = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  };
  std::string query;
  auto add = [&](const std::string& key, const JsonNode& text) -> Status {
    if (text.kind != JsonNode::Kind::String) {
      return Fail("parameter " + Shown(key) +
                  " of \"find\" must be a string or an array of strings, not " +
                  std::string(JsonTypeName(text)));
    }
    // The separator is chosen before anything is appended, so only the first parameter goes
    // without "&": {"tag": ["a&b", "c"]} becomes "tag=a%26b&tag=c".
    query += (query.empty() ? "" : "&") + PercentEncode(key, keep) + "=" +
             PercentEncode(text.text, keep);
    return {};
  };
  for (auto& [key, member] : value.members) {
    // An array stands for the parameter repeated (tag=a&tag=b).
    const std::vector<JsonNode> one = {member};
    // A single value is wrapped in a list of one, so both forms take the same path. An empty array
    // adds no parameter, and an array inside an array is refused by `add`.
    for (const JsonNode& text : member.kind == JsonNode::Kind::Array ? member.elements : one) {
      if (Status added = add(key, text); !added) return tessaly::unexpected(added.error());
    }
  }
  // An empty object gives an empty query, which still counts as a "find" in ReadBulkRequest,
  // because that tests whether the optional is set and not its text.
  return query;
}

// The "docs" of a "set": each {"id", and any of "category", "vendor" and
// "tags"}.
Result<std::map<std::string, processor::DocumentEdit>> ReadEdits(JsonNode& value) {
  if (value.kind != JsonNode::Kind::Array) {
    return Fail("field \"docs\" must be an array of objects, not " +
                std::string(JsonTypeName(value)));
  }
  std::map<std::string, processor::DocumentEdit> edits;
  for (JsonNode& element : value.elements) {
    if (element.kind != JsonNode::Kind::Object) {
      return Fail("field \"docs\" must hold objects, not " + std::string(JsonTypeName(element)));
    }
    std::optional<std::string> id;
    processor::DocumentEdit edit;
    for (auto& [key, member] : element.members) {
      if (key == "id") {
        if (member.kind != JsonNode::Kind::String || member.text.empty()) {
          return Fail("each of \"docs\" must have a document ID as \"id\"");
        }
        id = std::move(member.text);
      } else if (key == "category" || key == "vendor") {
        // A member that is missing leaves its optional unset, and the document keeps that field.
        // An empty string is a value like another: "vendor": "" clears the vendor.
        auto text = ReadText(member, key);
        if (!text) return tessaly::unexpected(std::move(text.error()));
        (key == "category" ? edit.category : edit.vendor) = std::move(*text);
      } else if (key == "tags") {
        auto tags = ReadTags(member);
        if (!tags) return tessaly::unexpected(std::move(tags.error()));
        edit.tags = std::move(*tags);
      } else {
        return Fail("unknown field " + Shown(key) +
                    " in \"docs\" (the fields are id, category, vendor and tags)");
      }
    }
    // Checked after the loop, since "id" may stand anywhere among the members.
    if (!id) return Fail("each of \"docs\" must have a document ID as \"id\"");
    // emplace keeps the first entry and reports the second, so a repeated document is refused
    // instead of one edit silently winning. The ID is copied into the map, not moved, because the
    // error text still needs it.
    if (!edits.emplace(*id, std::move(edit)).second) {
      return Fail("document " + EscapeControl(*id) + " comes twice in \"docs\"");
    }
  }
  return edits;
}

// The action's own member, by kind ("" for none).
std::string_view MemberOf(Kind kind) {
  // For delete, restore and analyze the empty name equals no member's key, so ReadBulkRequest
  // refuses all four action members for them.
  switch (kind) {
    case Kind::kSetCategory:
      return "category";
    case Kind::kSetVendor:
      return "vendor";
    case Kind::kAddTags:
    case Kind::kRemoveTags:
      return "tags";
    case Kind::kSet:
      return "docs";
    default:
      return "";
  }
}

// The tags of `doc` with `tags` added (those whose folded form it lacks) or
// removed (those whose folded form it has).
Result<std::vector<std::string>> Retagged(const processor::Document& doc,
                                          const std::vector<std::string>& tags, bool add) {
  // Tags are compared by TagKey and not by their spelling, so a tag is removed even when the
  // request spells it differently, as long as both fold to the same key.
  std::set<std::string> keys;
  for (const std::string& tag : tags) keys.insert(processor::TagKey(tag));
  std::vector<std::string> next;
  for (const std::string& tag : doc.Tags) {
    if (add || !keys.contains(processor::TagKey(tag))) next.push_back(tag);
  }
  // New tags go behind the document's own. CleanTags then sees the joined list, so its checks
  // apply to what the document would carry in the end and not just to the tags sent.
  if (add) next.insert(next.end(), tags.begin(), tags.end());
  auto cleaned = processor::CleanTags(std::move(next));
  // One request covers many documents, so the reason has to say which of them it is about.
  if (!cleaned) return Fail("document " + doc.ID + ": " + cleaned.error().text());
  return cleaned;
}

}  // namespace

// Works in two steps because members can come in any order. The loop reads the ones that mean the
// same for every action and sets the action's own members aside; once the action is known, those
// are checked against it and read.
Result<BulkRequest> ReadBulkRequest(std::string_view body) {
  auto value = ParseJson(body);
  if (!value) return Fail("invalid JSON: " + value.error().text());
  if (value->kind != JsonNode::Kind::Object) {
    return Fail("the body must be a JSON object with \"ids\" or \"find\", and \"action\"");
  }
  BulkRequest request;
  std::optional<Kind> kind;
  // Kept apart from request.ids, since "ids": [] names its documents, if none, and must not look
  // like a body without "ids".
  bool named = false;
  std::map<std::string, JsonNode*> members;
  for (auto& [key, member] : value->members) {
    if (key == "ids") {
      auto ids = ReadIds(member);
      if (!ids) return tessaly::unexpected(std::move(ids.error()));
      request.ids = std::move(*ids);
      named = true;
    } else if (key == "find") {
      auto find = ReadFind(member);
      if (!find) return tessaly::unexpected(std::move(find.error()));
      request.find = std::move(*find);
    } else if (key == "action") {
      if (member.kind == JsonNode::Kind::String) {
        for (const ActionName& action : kActions) {
          if (action.name == member.text) kind = action.kind;
        }
      }
      // An action that is not a string leaves `kind` unset as well, so it gets the same answer as
      // an unknown name.
      if (!kind) {
        return Fail(
            "field \"action\" must be one of set_category, set_vendor, add_tags, remove_tags, "
            "delete, restore, analyze and set");
      }
    } else if (key == "category" || key == "vendor" || key == "tags" || key == "docs") {
      // Points into `value`, which must stay alive and unchanged until the member is read below.
      members[key] = &member;
    } else {
      return Fail("unknown field " + Shown(key) +
                  " (the fields are ids, find, action, category, vendor, tags and docs)");
    }
  }
  if (!kind) return Fail("field \"action\" is required");
  request.action.kind = *kind;
  const std::string_view own = MemberOf(*kind);
  // Stray members are refused, not ignored: {"action": "delete", "tags": ["a"]} fails here, and
  // {"action": "set_vendor"} without "vendor" fails at the next check.
  for (const auto& [key, member] : members) {
    if (key != own) return Fail("field " + Shown(key) + " does not go with this action");
  }
  if (!own.empty() && !members.contains(std::string(own))) {
    return Fail("the action needs the field " + Shown(own));
  }
  if (*kind == Kind::kSet) {
    if (named || request.find) return Fail("\"set\" names its documents in \"docs\" alone");
    auto edits = ReadEdits(*members["docs"]);
    if (!edits) return tessaly::unexpected(std::move(edits.error()));
    request.action.edits = std::move(*edits);
    // The map's keys become the ID list, so the handler can treat "set" like the other actions.
    // They come out sorted and without repeats.
    for (const auto& [id, edit] : request.action.edits) request.ids.push_back(id);
    return request;
  }
  // The two sides are equal when both are given (true, true) or neither is (false, false), so one
  // comparison refuses both cases.
  if (named == request.find.has_value()) {
    return Fail("the body must name the documents by \"ids\" or by \"find\", one of them");
  }
  if (*kind == Kind::kRestore && request.find) {
    return Fail("\"restore\" takes the IDs of trashed documents, not a \"find\"");
  }
  if (own == "tags") {
    auto tags = ReadTags(*members["tags"]);
    if (!tags) return tessaly::unexpected(std::move(tags.error()));
    // Tested on the cleaned list, and only for add_tags and remove_tags, where no tags would mean
    // nothing to do. ReadEdits makes no such test for the tags of a "set".
    if (tags->empty()) return Fail("field \"tags\" must name at least one tag");
    request.action.tags = std::move(*tags);
  } else if (!own.empty()) {
    auto text = ReadText(*members[std::string(own)], own);
    if (!text) return tessaly::unexpected(std::move(text.error()));
    request.action.value = std::move(*text);
  }
  return request;
}

Result<processor::DocumentRef> ApplyBulkAction(const BulkAction& action,
                                               const processor::DocumentRef& doc) {
  // Edits a copy and leaves the document behind `doc` as it was, so that whoever still holds it,
  // such as the "before" list of the answer, sees the earlier values.
  auto changed = [&doc](auto&& change) -> processor::DocumentRef {
    auto next = std::make_shared<processor::Document>(*doc);
    change(*next);
    return next;
  };
  switch (action.kind) {
    case Kind::kSetCategory:
      // Handing back the same reference is how "nothing changed" is told, so equal values must be
      // caught before `changed` makes a copy, which would be a new reference.
      if (doc->Category == action.value) return doc;
      return changed([&](processor::Document& next) { next.Category = action.value; });
    case Kind::kSetVendor:
      if (doc->Vendor == action.value) return doc;
      return changed([&](processor::Document& next) { next.Vendor = action.value; });
    case Kind::kAddTags:
    case Kind::kRemoveTags: {
      auto tags = Retagged(*doc, action.tags, action.kind == Kind::kAddTags);
      if (!tags) return tessaly::unexpected(std::move(tags.error()));
      // Compares the whole lists, order and spelling included. Removing a tag the document lacks
      // normally ends here.
      if (*tags == doc->Tags) return doc;
      return changed([&](processor::Document& next) { next.Tags = std::move(*tags); });
    }
    case Kind::kSet: {
      const auto found = action.edits.find(doc->ID);
      if (found == action.edits.end()) return doc;
      const processor::DocumentEdit& edit = found->second;
      // Nothing changes when each field is either left out or already equal. For a document in
      // category "Tax", an edit with only "category": "Tax" returns `doc`; adding a different
      // vendor to that edit makes a copy.
      if ((!edit.category || *edit.category == doc->Category) &&
          (!edit.vendor || *edit.vendor == doc->Vendor) &&
          (!edit.tags || *edit.tags == doc->Tags)) {
        return doc;
      }
      return changed([&](processor::Document& next) {
        if (edit.category) next.Category = *edit.category;
        if (edit.vendor) next.Vendor = *edit.vendor;
        if (edit.tags) next.Tags = *edit.tags;
      });
    }
    case Kind::kDelete:
      return processor::DocumentRef();
    // handleBulk answers these two through other calls before it gets here; should one arrive, the
    // document is returned unchanged.
    case Kind::kRestore:
    case Kind::kAnalyze:
      break;
  }
  return doc;
}

namespace {

// The answer: how many documents the change took, how many of them changed,
// and those as they were before, in the fields the action touches, for an
// undo ("set" takes them back; "restore" takes back a delete).
Response BulkAnswer(size_t count, const std::vector<processor::ChangedDocument>& changed) {
  JsonWriter out;
  out.BeginObject();
  // `count` is the number of distinct documents named, `changed` how many differ now. With five
  // documents set to a category that two already had, the answer says 5 and 3, and "before" has
  // three entries.
  out.Key("count"), out.Int(static_cast<int64_t>(count));
  out.Key("changed"), out.Int(static_cast<int64_t>(changed.size()));
  out.Key("before"), out.BeginArray();
  for (const processor::ChangedDocument& doc : changed) {
    out.BeginObject();
    // Without an earlier state the document came out of the trash, so its ID has to be read from
    // `after`. In the other branch `after` is not touched, as a deleted document has none.
    if (!doc.before) {
      out.Key("id"), out.String(doc.after->ID);
      out.Key("trashed"), out.Bool(true);
    } else {
      out.Key("id"), out.String(doc.before->ID);
      // These names are the ones ReadEdits takes, so such an entry can be sent back unaltered in
      // the "docs" of a "set". All three fields are written whatever the action was.
      out.Key("category"), out.String(doc.before->Category);
      out.Key("vendor"), out.String(doc.before->Vendor);
      out.Key("tags"), out.BeginArray();
      for (const std::string& tag : doc.before->Tags) out.String(tag);
      out.EndArray();
    }
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return JsonResponse(out.Take());
}

Response TooMany(size_t count) {
  return ErrorResponse(413, "A bulk change takes at most " + std::to_string(kMostBulkDocuments) +
                                " documents, not " + std::to_string(count));
}

// A refusal or failure; an unknown document is named.
Response BulkFailed(const processor::ChangeError& error, std::string_view failed,
                    std::string_view missing = "Document not found") {
  // Handled here because ChangeFailed would answer with the `missing` text alone, which does not
  // say which of many documents was meant. Other failures keep the answers that single changes
  // get.
  if (error.kind == processor::ChangeFailure::kNotFound) {
    return ErrorResponse(404, std::string(missing) + ": " + error.error.text());
  }
  return ChangeFailed(error, failed);
}

}  // namespace

// Reads and checks the body, turns a "find" into IDs, brings the list into its final form, and
// only then hands it to the processor in one call. Requests refused before that call have changed
// nothing.
Response Server::handleBulk(const Request& req) {
  auto body = ReadJsonBody(req, kMaxBulkBody);
  if (!body) return std::move(body.error());
  auto bulk = ReadBulkRequest(*body);
  if (!bulk) return ReasonResponse(400, bulk.error());
  if (bulk->find) {
    auto params = ReadFindParams(*bulk->find);
    if (!params) return ErrorResponse(params.error().status, params.error().text);
    processor::FindRequest request = std::move(params->request);
    // The change is meant for the whole result, so any paging in the "find" is overridden. The
    // limit is one above the maximum, leaving room to see that there are too many: 10001 matches
    // are refused, 10000 fit in the page.
    request.offset = 0;
    request.limit = kMostBulkDocuments + 1;
    processor::FindResult found = proc->Find(request);
    if (found.count > kMostBulkDocuments) return TooMany(found.count);
    for (const processor::FoundDocument& match : found.page) bulk->ids.push_back(match.doc->ID);
  }
  // std::unique drops only neighbours that are equal, so the sort must come first: b, a, b becomes
  // a, b.
  std::sort(bulk->ids.begin(), bulk->ids.end());
  bulk->ids.erase(std::unique(bulk->ids.begin(), bulk->ids.end()), bulk->ids.end());
  // Counted after repeats are gone, so 10001 IDs of which one comes twice are still accepted. An
  // empty list passes too.
  if (bulk->ids.size() > kMostBulkDocuments) return TooMany(bulk->ids.size());
  const size_t count = bulk->ids.size();

  const BulkAction& action = bulk->action;
  // A restore has its own call because its IDs name documents in the trash, and a 404 should say
  // that this is where they were looked for.
  if (action.kind == Kind::kRestore) {
    auto restored = proc->RestoreDocuments(bulk->ids);
    if (!restored) {
      return BulkFailed(restored.error(), "Failed to restore documents",
                        "Document not found in the trash");
    }
    return BulkAnswer(count, *restored);
  }
  if (action.kind == Kind::kAnalyze) {
    auto queued = proc->ReanalyzeLater(bulk->ids, IfMatch(req));
    if (!queued) return BulkFailed(queued.error(), "Failed to queue documents");
    JsonWriter out;
    out.BeginObject();
    out.Key("count"), out.Int(static_cast<int64_t>(count));
    out.Key("queued"), out.Int(static_cast<int64_t>(*queued));
    out.EndObject();
    Response resp = JsonResponse(out.Take());
    // 202 because the documents are only queued at this point; there are no earlier fields to
    // report yet, so this answer has no "before".
    resp.status = 202;
    return resp;
  }
  // The callback holds `action` by reference into `bulk`, so it must not be kept beyond this
  // function. An error it returns, such as too many tags, comes back through `changed`.
  auto changed = proc->ChangeDocuments(
      bulk->ids,
      [&action](const processor::DocumentRef& doc) { return ApplyBulkAction(action, doc); },
      IfMatch(req));
  if (!changed) return BulkFailed(changed.error(), "Failed to change documents");
  return BulkAnswer(count, *changed);
}

}  // namespace tessaly::api
