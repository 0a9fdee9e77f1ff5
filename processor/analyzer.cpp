/*
 * Copies the eight fields an analysis gives into a document; Parsed is left behind, so a fallback
 * result lands like others.
 */
#include "processor/analyzer.h"

namespace tessaly::processor {

void ApplyAnalysis(Document& doc, const KimiResult& result) {
  doc.Category = result.Category;
  doc.Summary = result.Summary;
  doc.FullText = result.FullText;
  doc.IsExpense = result.IsExpense;
  doc.Amount = result.Amount;
  doc.Vendor = result.Vendor;
  doc.Date = result.Date;
  doc.Analysis = result.Analysis;
}

}  // namespace tessaly::processor
