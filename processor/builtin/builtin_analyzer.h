// The built-in analysis: the document read on this machine (its text layer,
// or Tesseract) and its fields found by the rules of processor/builtin/ and
// what the archive has taught (processor/builtin/archive_knowledge.h).
// Nothing leaves the machine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "processor/analyzer.h"
#include "processor/builtin/archive_knowledge.h"
#include "processor/builtin/dated.h"
#include "processor/builtin/document_text.h"

namespace tessaly::processor::builtin {

// The analysis's name where the index and the page say which read a document.
inline constexpr std::string_view kBuiltinName = "builtin";

struct BuiltinSettings {
  TextSettings text;
  // How a date whose day and month can swap is read (TESSALY_DATE_ORDER, or
  // the locale's order).
  DateOrder dateOrder = DateOrder::kDayMonthYear;
};

// The fields of a document whose text is `text`, with what `knowledge` has
// learned of the archive: category (the vendor's category in the archive
// when the vendor is known, else the marking words and the archive's
// category model), is_expense, amount (for expenses), vendor, date, summary,
// and the text as full_text. A text without letters or digits is category
// "other".
KimiResult ReadFields(std::string_view text, const ArchiveKnowledge& knowledge,
                      const BuiltinSettings& settings);

// Holds its settings and shares the knowledge with the Processor that feeds
// it: may be used from several threads at once.
class BuiltinAnalyzer final : public Analyzer {
 public:
  BuiltinAnalyzer(BuiltinSettings settings, std::shared_ptr<const ArchiveKnowledge> knowledge);
  BuiltinAnalyzer(const BuiltinAnalyzer&) = delete;
  BuiltinAnalyzer& operator=(const BuiltinAnalyzer&) = delete;

  // ReadDocumentText, then ReadFields. A file that is no readable PDF or
  // image fails with the reason, as a failure that does not pass.
  Result<KimiResult> Analyze(const DocumentContent& content,
                             std::string_view mimeType) const override;
  std::string_view FailureContext() const override { return "built-in analysis failed"; }

 private:
  const BuiltinSettings settings;
  const std::shared_ptr<const ArchiveKnowledge> knowledge;
};

// A built-in analyzer and the knowledge it learns, for the Processor to feed
// (processor/processor.h, Settings::knowledge).
struct BuiltinAnalysis {
  std::unique_ptr<BuiltinAnalyzer> analyzer;
  std::shared_ptr<ArchiveKnowledge> knowledge;
};
BuiltinAnalysis NewBuiltinAnalysis(BuiltinSettings settings);

}  // namespace tessaly::processor::builtin
