// The analysis client: the Kimi model on the Fireworks inference service,
// one chat-completions call over HTTPS (libcurl) per document.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "processor/analyzer.h"

namespace tessaly::processor {

inline constexpr std::string_view kFireworksURL =
    "https://api.fireworks.ai/inference/v1/chat/completions";
inline constexpr std::string_view kKimiModel = "accounts/fireworks/models/kimi-k2-5-instruct";

struct KimiSettings {
  std::string apiKey;  // bearer token for the analysis service
  std::string apiURL = std::string(kFireworksURL);
  std::chrono::milliseconds timeout = std::chrono::seconds(120);  // for the whole call
};

// Holds only its settings: may be used from several threads at once.
class KimiClient final : public Analyzer {
 public:
  explicit KimiClient(KimiSettings chosen) : settings(std::move(chosen)) {}
  KimiClient(const KimiClient&) = delete;
  KimiClient& operator=(const KimiClient&) = delete;

  // Sends the document, as a base64 data URL with the fixed instruction, and
  // reads the reply (DecodeAnalysisReply). A transport failure gives
  // libcurl's text and may pass; a status other than 200 fails with "API
  // error <status>: <body>", which may pass for 408, 429 and 5xx (with the
  // Retry-After of a 429 or 503); a 429, and an answer with that Retry-After,
  // is throttled (Error::throttled).
  // The request body is made as it is sent, the document read and encoded
  // piece by piece, so that the call holds about 2 MiB of it at a time
  // whatever its size; a failure to read it fails the call with its error.
  Result<KimiResult> Analyze(const DocumentContent& content,
                             std::string_view mimeType) const override;

 private:
  const KimiSettings settings;
};

// Reads the body of a 200 reply from the analysis service: its first JSON
// value, the first choice's message content, and the result object that the
// content holds (the fallback result, category "other", when it holds none).
// Fails with the JSON reader's error, a "json: cannot decode ..." error for
// a reply of the wrong shape, or "no response from API" when it has no choice.
Result<KimiResult> DecodeAnalysisReply(std::string_view body);

}  // namespace tessaly::processor
