// POST /docs/bulk: one action on many documents, named by ID or found by a
// /find query, as one change (processor::Changes::ChangeMany). The body, the
// actions and the answer are in the README.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "processor/changes.h"
#include "processor/document.h"

namespace tessaly::api {

// The most documents one bulk change may take.
inline constexpr size_t kMostBulkDocuments = 10000;

struct BulkAction {
  enum class Kind {
    kSetCategory,  // "set_category" with "category"
    kSetVendor,    // "set_vendor" with "vendor"
    kAddTags,      // "add_tags" with "tags"
    kRemoveTags,   // "remove_tags" with "tags"
    kDelete,       // "delete": into the trash
    kRestore,      // "restore": out of the trash, back as they were
    kAnalyze,      // "analyze": analysed again, later, one after another
    kSet,          // "set" with "docs": each its own category, vendor and tags
  };
  Kind kind = Kind::kSetCategory;
  std::string value;              // the category or the vendor
  std::vector<std::string> tags;  // cleaned (processor/tags.h)
  // For kSet: the fields each document takes, by ID; a field left out stays.
  std::map<std::string, processor::DocumentEdit> edits;
};

struct BulkRequest {
  // The documents: named, or the query string of a /find (`find`, an object
  // of /find's parameters, each a string, or an array of strings for a
  // parameter repeated); kSet names them by its "docs".
  std::vector<std::string> ids;
  std::optional<std::string> find;
  BulkAction action;
};

// Reads a bulk body: {"ids": [...] or "find": {...}, "action": "...", and
// the action's own member}. Fails with the text of a 400 answer: not an
// object, an unknown key or action, a member of the wrong type, both or
// neither of ids and find, a field over its limit. More than
// kMostBulkDocuments IDs are read (the caller refuses them with 413).
Result<BulkRequest> ReadBulkRequest(std::string_view body);

// What `action` makes of `doc`: the document it becomes, `doc` itself when
// nothing changes, nullptr to move it into the trash (kDelete); fails, naming
// the document, when it would carry more tags than a document may. Not for
// kRestore and kAnalyze, which change no document here.
Result<processor::DocumentRef> ApplyBulkAction(const BulkAction& action,
                                               const processor::DocumentRef& doc);

}  // namespace tessaly::api
