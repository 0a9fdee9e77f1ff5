/*
 * Adds a document as one shared piece, or as three split around its full text.
 */
#include "api/document_pieces.h"

namespace tessaly::api {

void AppendDocument(BodyPieces& body, const std::shared_ptr<const processor::DocumentJson>& json,
                    bool fullText) {
  if (!fullText) {
    body.Share(json, json->WithoutFullText());
    return;
  }
  body.Share(json, json->Head());
  // Must stay between head and tail, or the JSON breaks.
  body.Append(json->FullTextMember());
  body.Share(json, json->Tail());
}

}  // namespace tessaly::api
