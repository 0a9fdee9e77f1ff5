// The decoding of the analysis service's reply. Properties: every text of a
// result is valid UTF-8; and a result, sent back as the content of a reply,
// decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "common/text.h"
#include "fuzz/support/check.h"
#include "processor/kimi_client.h"

namespace {

using namespace tessaly;

using fuzzing::Check;

// Wraps a result the way the service does: the inner object is finished as text first, and that
// text becomes the string at choices[0].message.content, so its quotes are escaped once more.
std::string Reply(const processor::KimiResult& result) {
  JsonWriter content;
  content.BeginObject();
  content.Key("category");
  content.String(result.Category);
  content.Key("summary");
  content.String(result.Summary);
  content.Key("full_text");
  content.String(result.FullText);
  content.Key("is_expense");
  content.Bool(result.IsExpense);
  content.Key("amount");
  content.String(result.Amount);
  content.Key("vendor");
  content.String(result.Vendor);
  content.Key("date");
  content.String(result.Date);
  content.EndObject();
  JsonWriter reply;
  reply.BeginObject();
  reply.Key("choices");
  reply.BeginArray();
  reply.BeginObject();
  reply.Key("message");
  reply.BeginObject();
  reply.Key("content");
  reply.String(content.str());
  reply.EndObject();
  reply.EndObject();
  reply.EndArray();
  reply.EndObject();
  return reply.Take();
}

// A field added to KimiResult must be added here and in Reply, or the round trip would not notice
// its loss.
bool Same(const processor::KimiResult& a, const processor::KimiResult& b) {
  return a.Category == b.Category && a.Summary == b.Summary && a.FullText == b.FullText &&
         a.IsExpense == b.IsExpense && a.Amount == b.Amount && a.Vendor == b.Vendor &&
         a.Date == b.Date;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = processor::DecodeAnalysisReply(body);
  // Input the decoder refuses is a fine outcome; the properties concern only replies it accepts.
  if (!result) return 0;
  for (const std::string* text : {&result->Category, &result->Summary, &result->FullText,
                                  &result->Amount, &result->Vendor, &result->Date}) {
    Check(IsValidUtf8(*text));
  }
  auto again = processor::DecodeAnalysisReply(Reply(*result));
  // `again` comes first so that a refused second decoding fails the check instead of being
  // dereferenced.
  Check(again && Same(*again, *result));
  return 0;
}
