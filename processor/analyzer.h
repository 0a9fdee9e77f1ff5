// What the pipeline asks of an analysis: a document's bytes in, its
// category, summary, transcription and expense fields out. Behind an
// interface, so that the pipeline does not know how the analysis is reached
// (processor/kimi_client.h is the real one).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly::processor {

// The outcome of one analysis.
struct KimiResult {
  std::string Category;
  std::string Summary;
  std::string FullText;
  bool IsExpense = false;
  std::string Amount;
  std::string Vendor;
  std::string Date;
  // False for the fallback result that stands for a reply whose text held
  // no result object: category "other", summary "Failed to parse document",
  // the reply's text as the full text.
  bool Parsed = true;
};

// An analysis service. Analyze may be called from several threads at once.
class Analyzer {
 public:
  virtual ~Analyzer() = default;

  // The result for the file `data` of the media type `mimeType` (one that
  // MediaTypeOf gives). On failure the error says why; Error::mayPass()
  // tells a failure that may pass by itself, and Error::retryAfter() the
  // pause the service asked for.
  virtual Result<KimiResult> Analyze(std::string_view data, std::string_view mimeType) const = 0;
};

}  // namespace tessaly::processor
