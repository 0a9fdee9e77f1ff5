/*
 * Builds a document's JSON with a gap where the full text belongs, and fills that gap each time a
 * whole object is written.
 */
#include "processor/document_json.h"

#include "common/json_writer.h"

namespace tessaly::processor {

std::shared_ptr<const DocumentJson> DocumentJson::Of(DocumentRef doc) {
  auto made = std::make_shared<DocumentJson>();
  JsonWriter out;
  out.Reserve(JsonSizeHint(*doc) - doc->FullText.size());
  out.BeginObject();
  WriteDocumentHead(out, *doc);
  made->fullTextAt = out.str().size();
  WriteDocumentTail(out, *doc);
  made->open = out.Take();
  made->open.shrink_to_fit();
  made->document = std::move(doc);
  return made;
}

std::string DocumentJson::FullTextMember() const {
  std::string member = ",\"full_text\":";
  member.reserve(member.size() + document->FullText.size() + document->FullText.size() / 32 + 2);
  AppendJsonString(member, document->FullText);
  return member;
}

void DocumentJson::AppendWhole(std::string& out, bool close) const {
  out += Head();
  out += FullTextMember();
  out += Tail();
  if (close) out += '}';
}

size_t DocumentJson::WholeSizeHint() const {
  const size_t text = document->FullText.size();
  // The 16 bytes are the 13 of `,"full_text":`, the two quotes around the value and the closing
  // brace; a 32nd of the text is room for escapes.
  return open.size() + 16 + text + text / 32;
}

}  // namespace tessaly::processor
