// A labelled set of papers made at test time: letters, invoices, shop
// receipts, utility bills, bank statements, insurance, medical and tax
// papers in English, German and French, drawn with cairo as PDFs with text,
// PDFs of page images only, and photographed-looking JPEG and PNG files
// (slightly turned, blurred and noisy, some upside down), with the fields an
// analysis should find in each. The same seed gives the same set.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tessaly::testing {

enum class PaperForm { kTextPdf, kScanPdf, kPhotoJpeg, kPhotoPng };

// What a paper says, line by line, page by page.
struct PaperLine {
  std::string text;
  double size = 10;  // points
  bool bold = false;
  double x = 56;     // points from the left edge
  double gap = 1.4;  // the line's height, in multiples of its size
};

struct Paper {
  std::string name;      // a file name with its extension, unique in a set
  std::string kind;      // "invoice", "receipt", "utility bill", ...
  std::string language;  // "en", "de", "fr"
  PaperForm form = PaperForm::kTextPdf;
  // The fields expected.
  std::string category;
  bool isExpense = false;
  std::string amount;  // "84,20 EUR" as printed, for expenses; else empty
  std::string vendor;
  std::string date;  // YYYY-MM-DD
  // How it is made.
  bool upsideDown = false;
  bool totalOnLaterPage = false;
  double pageWidth = 595, pageHeight = 842;  // points
  std::vector<std::vector<PaperLine>> pages;
};

// The name of a form as the benchmark prints it: "text PDF", "scan PDF",
// "photo JPEG", "photo PNG".
std::string FormName(PaperForm form);

// The kinds of paper, as Paper::kind names them.
std::vector<std::string> PaperKinds();

// One paper of `kind` in `language` and `form`, its details drawn from `seed`.
Paper MakePaper(const std::string& kind, const std::string& language, PaperForm form,
                unsigned seed);

// `variants` papers of each kind, language and form.
std::vector<Paper> PaperSet(int variants, unsigned seed);

// A paper like `paper` from the vendor `vendor` (the letterhead's and the
// footer's name replaced), for tests of what the archive teaches.
Paper FromVendor(Paper paper, const std::string& vendor);

// Draws `paper` into the file at `path` in its form. Safe from any thread:
// papers are drawn one at a time.
Status WritePaper(const Paper& paper, const std::string& path);

}  // namespace tessaly::testing
