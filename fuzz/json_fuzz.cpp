// The JSON reader, document decoding and the index file. Properties:
// - every string the reader gives is valid UTF-8 (bad bytes and lone
//   surrogate escapes become U+FFFD);
// - the streaming array reader fed in pieces agrees with it fed the whole
//   text: the same elements, and a failure in both or neither;
// - an index that loads saves to a text that loads again to the same
//   documents: load -> save -> load -> save gives the same text twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/text.h"
#include "fuzz/support/check.h"
#include "processor/document.h"

namespace {

using namespace tessaly;

using fuzzing::Check;

void CheckText(const JsonNode& node) {
  Check(IsValidUtf8(node.text));
  for (const JsonNode& element : node.elements) CheckText(element);
  for (const auto& [key, value] : node.members) {
    Check(IsValidUtf8(key));
    CheckText(value);
  }
}

void CheckText(const processor::Document& doc) {
  for (const std::string* text :
       {&doc.ID, &doc.Hash, &doc.Filename, &doc.Category, &doc.Summary, &doc.FullText, &doc.PDFPath,
        &doc.RecordPath, &doc.Amount, &doc.Vendor, &doc.Date}) {
    Check(IsValidUtf8(*text));
  }
}

// The outcome of reading `text` as an array through `feed`, as one text.
template <class Feed>
std::string ArrayOutcome(Feed feed) {
  size_t elements = 0;
  JsonArrayReader reader([&elements](JsonNode&& element) -> Status {
    CheckText(element);
    ++elements;
    return {};
  });
  Status status = feed(reader);
  if (status) status = reader.Finish();
  // Only whether it failed: where and as what Boost.JSON reports a syntax
  // error within a literal or a surrogate pair depends on the pieces.
  const std::string outcome = status ? "ok" : "failed";
  return outcome + " " + std::to_string(elements);
}

std::string Save(const std::vector<processor::Document>& docs) {
  std::vector<processor::DocumentRef> refs;
  for (const processor::Document& doc : docs) {
    refs.push_back(std::make_shared<const processor::Document>(doc));
  }
  return processor::IndexJson(refs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto node = ParseJson(text)) CheckText(*node);

  const std::string whole =
      ArrayOutcome([&](JsonArrayReader& reader) { return reader.Write(text); });
  const std::string pieces = ArrayOutcome([&](JsonArrayReader& reader) -> Status {
    for (size_t at = 0, step = 1; at < text.size(); at += step, step = step % 13 + 1) {
      if (auto status = reader.Write(text.substr(at, step)); !status) return status;
    }
    return {};
  });
  Check(whole == pieces);

  auto loaded = processor::DecodeIndex(text);
  if (!loaded) return 0;
  for (const processor::Document& doc : loaded->docs) CheckText(doc);
  const std::string saved = Save(loaded->docs);
  auto reloaded = processor::DecodeIndex(saved);
  Check(reloaded && reloaded->docs.size() == loaded->docs.size());
  Check(Save(reloaded->docs) == saved);
  return 0;
}
