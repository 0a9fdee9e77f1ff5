// A document's JSON form as pieces of an answer's body, shared from the
// bytes the catalogue keeps (processor/document_json.h), not copied.
#pragma once

#include <memory>

#include "api/body_pieces.h"
#include "processor/document_json.h"

namespace tessaly::api {

// Appends the object of `json` without its closing brace, so that the
// caller may add members before it: with the full text when `fullText`.
void AppendDocument(BodyPieces& body, const std::shared_ptr<const processor::DocumentJson>& json,
                    bool fullText);

}  // namespace tessaly::api
