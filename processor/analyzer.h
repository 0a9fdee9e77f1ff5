// What the pipeline asks of an analysis: a document's bytes in, its
// category, summary, transcription and expense fields out. Behind an
// interface, so that the pipeline does not know how the analysis is reached
// (processor/kimi_client.h is the real one).
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"
#include "processor/document.h"

namespace tessaly::processor {

// The document an analysis reads: a file, read in pieces as they are needed
// so that a large one is never held whole, or bytes in memory. It refers to
// them and owns neither: it lives no longer than the call it is handed to.
class DocumentContent {
 public:
  // Not explicit: a file, or bytes, is handed to Analyze as it is.
  DocumentContent(const FileReader& file) : file_(&file) {}
  template <class Bytes>
  requires std::convertible_to<const Bytes&, std::string_view> DocumentContent(const Bytes& bytes)
      : bytes_(bytes) {}

  uint64_t size() const { return file_ ? file_->size() : bytes_.size(); }

  // The file's path, for a reader that opens it itself; nullptr for bytes.
  const std::string* path() const { return file_ ? &file_->path() : nullptr; }

  // Fills `into` with the bytes from `offset` on, which lie within size();
  // a file fails as FileReader::ReadAt does.
  Status ReadAt(uint64_t offset, std::span<char> into) const {
    if (file_) return file_->ReadAt(offset, into);
    std::memcpy(into.data(), bytes_.data() + offset, into.size());
    return {};
  }

  // The file, or nullptr for bytes in memory.
  const FileReader* file() const { return file_; }
  // The bytes in memory; empty for a file.
  std::string_view bytes() const { return bytes_; }

 private:
  const FileReader* file_ = nullptr;
  std::string_view bytes_;
};

// The outcome of one analysis.
struct KimiResult {
  std::string Category;
  std::string Summary;
  std::string FullText;
  bool IsExpense = false;
  std::string Amount;
  std::string Vendor;
  std::string Date;
  // Which analysis read the document: empty for the hosted default model,
  // else "builtin" or the model's name (Document::Analysis).
  std::string Analysis;
  // False for the fallback result that stands for a reply whose text held
  // no result object: category "other", summary "Failed to parse document",
  // the reply's text as the full text.
  bool Parsed = true;
};

// Sets the fields of `doc` that an analysis gives: category, summary, full
// text, the expense fields (flag, amount, vendor, date) and which analysis
// it was. The others stay.
void ApplyAnalysis(Document& doc, const KimiResult& result);

// An analysis service. Analyze may be called from several threads at once.
class Analyzer {
 public:
  virtual ~Analyzer() = default;

  // The result for the document `content` of the media type `mimeType` (one
  // that MediaTypeOf gives). On failure the error says why (a failure to read
  // `content` among them); Error::mayPass() tells a failure that may pass by
  // itself, and Error::retryAfter() the pause the service asked for.
  virtual Result<KimiResult> Analyze(const DocumentContent& content,
                                     std::string_view mimeType) const = 0;

  // How its failures begin when they are reported ("Kimi analysis failed",
  // "built-in analysis failed"), so that a failure names the analysis that
  // failed.
  virtual std::string_view FailureContext() const = 0;
};

}  // namespace tessaly::processor
