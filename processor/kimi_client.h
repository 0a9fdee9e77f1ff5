// The analysis client: the Kimi model on the Fireworks inference service,
// one chat-completions call over HTTPS (libcurl) per document.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "processor/analyzer.h"

namespace tessaly::processor {

inline constexpr std::string_view kFireworksURL =
    "https://api.fireworks.ai/inference/v1/chat/completions";
inline constexpr std::string_view kKimiModel = "accounts/fireworks/models/kimi-k2-5-instruct";

// How a request carries a document.
enum class RequestForm {
  // The file itself as one data URL beside the instruction: the hosted
  // model's request, byte for byte as it has always been for a PDF, PNG or
  // JPEG. An image of another format (HEIC/HEIF, TIFF, WebP), which that
  // model does not read, goes as JPEG images of its pages (a multi-page
  // TIFF's first `maxPages`, with a line that counts them), fitted to
  // kMaxImageSide and turned upright, before the instruction.
  kHosted,
  // For other OpenAI-compatible endpoints, which mostly read images only: a
  // PDF or a multi-page TIFF as its first `maxPages` pages rendered to JPEG
  // images (a PDF as it is, with `sendPdf`), a photo of any format scaled to
  // fit kMaxImageSide and turned upright, after the instruction with a line
  // that counts the pages; a JSON reply is asked for (response_format) until
  // the endpoint refuses that with 400.
  kCompatible,
};

// The long side, in pixels, of the images a kCompatible request carries.
inline constexpr int kMaxImageSide = 2048;

struct KimiSettings {
  std::string apiKey;  // bearer token for the analysis service; none is sent when empty
  std::string apiURL = std::string(kFireworksURL);
  std::string model = std::string(kKimiModel);  // the model name sent
  RequestForm form = RequestForm::kHosted;
  int maxPages = 8;      // the pages of a PDF (kCompatible) or a TIFF sent at most
  bool sendPdf = false;  // kCompatible: PDFs sent as they are, not as images
  // What the documents it reads are marked as read by (KimiResult::Analysis):
  // empty for the hosted default model, else the model's name.
  std::string analysis;
  std::chrono::milliseconds timeout = std::chrono::seconds(120);  // for the whole call
};

// Holds its settings, and whether the endpoint has refused response_format:
// may be used from several threads at once.
class KimiClient final : public Analyzer {
 public:
  explicit KimiClient(KimiSettings chosen) : settings(std::move(chosen)) {}
  KimiClient(const KimiClient&) = delete;
  KimiClient& operator=(const KimiClient&) = delete;

  // Sends the document in the settings' form (as a base64 data URL, or as
  // images made from it, which fails with "cannot make images of the
  // document: <why>") with the fixed instruction, and reads the reply
  // (DecodeAnalysisReply), marked with the settings' `analysis`. A 400 to a
  // request that asks for a JSON reply is asked again once without that. A transport failure gives
  // libcurl's text and may pass; a status other than 200 fails with "API
  // error <status>: <body>", which may pass for 408, 429 and 5xx (with the
  // Retry-After of a 429 or 503); a 429, and an answer with that Retry-After,
  // is throttled (Error::throttled).
  // A document sent as it is is read and encoded piece by piece as the body
  // is sent, so that the call holds about 2 MiB of it at a time whatever its
  // size; a failure to read it fails the call with its error. Images are made
  // one page at a time, and only their encoded forms are kept.
  Result<KimiResult> Analyze(const DocumentContent& content,
                             std::string_view mimeType) const override;
  // "Kimi analysis failed" for the hosted default model, else "model
  // analysis failed".
  std::string_view FailureContext() const override {
    return settings.analysis.empty() ? "Kimi analysis failed" : "model analysis failed";
  }

 private:
  const KimiSettings settings;
  // Set once a request without response_format has been answered where one
  // with it got 400: from then on no request asks for it.
  mutable std::atomic<bool> jsonReplyRefused{false};
};

// Reads the body of a 200 reply from the analysis service: its first JSON
// value, the first choice's message content, and the result object that the
// content holds (the fallback result, category "other", when it holds none).
// Fails with the JSON reader's error, a "json: cannot decode ..." error for
// a reply of the wrong shape, or "no response from API" when it has no choice.
Result<KimiResult> DecodeAnalysisReply(std::string_view body);

}  // namespace tessaly::processor
