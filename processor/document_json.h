// A catalogued document's JSON form as the API gives it (WriteDocument's
// compact bytes), made once when the document enters the catalogue and kept
// beside it until it changes, so that answers are put together from bytes
// already made.
//
// The full text, the bulk of a document, is not kept a second time: its
// member is written from the document when a whole object is asked for.
// Immutable once made; shared by the catalogue and the answers that hold it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "processor/document.h"

namespace tessaly::processor {

class DocumentJson {
 public:
  static std::shared_ptr<const DocumentJson> Of(DocumentRef doc);

  const DocumentRef& doc() const { return document; }

  // The object's opening brace and every member but full_text, without the
  // closing brace: what a /find page without whole documents writes, its
  // own members after it.
  const std::string& WithoutFullText() const { return open; }

  // WithoutFullText cut where the full_text member goes, and that member
  // (with the comma before it) made from the document.
  std::string_view Head() const { return std::string_view(open).substr(0, fullTextAt); }
  std::string_view Tail() const { return std::string_view(open).substr(fullTextAt); }
  std::string FullTextMember() const;

  // Appends WriteDocument's bytes, whole (full_text included), to `out`;
  // without the closing brace when `close` is false.
  void AppendWhole(std::string& out, bool close = true) const;

  // About the size of AppendWhole's bytes: room to reserve.
  size_t WholeSizeHint() const;

 private:
  DocumentRef document;
  std::string open;
  size_t fullTextAt = 0;  // where in `open` the full_text member goes
};

}  // namespace tessaly::processor
