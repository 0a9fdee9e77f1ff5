/*
 * Builds documents from fixed word tables and a fixed seed, and lays out the temporary folders
 * that hold them. DataRoot takes a scratch folder, makes the subfolders, then calls back for
 * documents with the data root's path, so that the paths in them lie under it. What it writes of
 * them is one JSON index; the copies and records they name are not created here. ScratchDir
 * removes the whole tree when it goes.
 */
#include "bench/support/corpus.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "common/file.h"
#include "common/sha256.h"
#include "common/timestamp.h"

namespace tessaly::bench {
namespace {

constexpr const char* kAsciiWords[] = {
    "invoice",   "total",    "amount",  "due",     "payment", "account",  "number",    "date",
    "VAT",       "customer", "service", "period",  "meter",   "reading",  "EUR",       "IBAN",
    "BIC",       "thank",    "you",     "order",   "item",    "Invoice",  "TOTAL",     "Subtotal",
    "tax",       "Street",   "Road",    "Ltd",     "Inc",     "quantity", "price",     "delivery",
    "Insurance", "policy",   "premium", "Medical", "patient", "Bank",     "statement", "balance"};
constexpr const char* kOtherWords[] = {
    "Müller",    "Straße", "Rechnung", "Betrag", "Zählerstand", "électricité", "reçu", "facture",
    "Квитанция", "оплата", "Σύνολο",   "€",      "Gemüse",      "Überweisung", "Größe"};
constexpr const char* kCategories[] = {"invoice", "receipt", "bill",  "bank",           "insurance",
                                       "medical", "tax",     "legal", "correspondence", "other"};
constexpr const char* kVendors[] = {"Stadtwerke München",
                                    "EDF",
                                    "Deutsche Telekom",
                                    "IKEA",
                                    "Café Central",
                                    "Amazon EU S.à r.l.",
                                    "Tesco",
                                    "Shell"};

// Words up to about `bytes`, with a line break every `lineBytes` (0: none)
// and now and then a tab between columns.
std::string Text(std::mt19937& rng, size_t bytes, size_t lineBytes, bool beyondAscii) {
  std::string text;
  // The last round can overshoot `bytes`: a word of up to 18 bytes, a number of up to 8 ("
  // 9999.99") and a separator make 27, within the 32 spare.
  text.reserve(bytes + 32);
  size_t lineStart = 0;
  while (text.size() < bytes) {
    if (beyondAscii && rng() % 12 == 0) {
      text += kOtherWords[rng() % std::size(kOtherWords)];
    } else {
      text += kAsciiWords[rng() % std::size(kAsciiWords)];
    }
    if (rng() % 9 == 0)
      text += " " + std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100);
    // Checked only after a whole word, so a line runs somewhat past `lineBytes` and a break never
    // splits a UTF-8 character.
    if (lineBytes > 0 && text.size() - lineStart >= lineBytes) {
      text += '\n';
      lineStart = text.size();
    } else {
      text += rng() % 15 == 0 ? '\t' : ' ';
    }
  }
  return text;
}

}  // namespace

std::vector<processor::DocumentRef> GenerateDocuments(int count, const std::string& baseDir) {
  // One generator serves all documents in turn, so adding or removing a draw changes everything
  // after it. A smaller corpus is the beginning of a larger one.
  std::mt19937 rng(20250304);
  std::vector<processor::DocumentRef> docs;
  docs.reserve(static_cast<size_t>(count));
  const auto processed = ParseRFC3339("2025-03-04T17:05:09.48213+01:00");
  for (int i = 0; i < count; ++i) {
    auto d = std::make_shared<processor::Document>();
    // Hashes the document's number, not a file's content, so the ID of document i does not depend
    // on the draws.
    d->Hash = Sha256Hex("document " + std::to_string(i));
    d->ID = d->Hash.substr(0, 12);
    d->Filename = "scan-" + std::to_string(i) + ".pdf";
    d->Category = kCategories[rng() % std::size(kCategories)];
    // Drawn once per document, so summary and transcription agree on it; 0 to 44 out of 100 gives
    // the 45 %.
    const bool beyondAscii = rng() % 100 < 45;
    d->Summary = Text(rng, 250, 0, beyondAscii);
    d->FullText = Text(rng, 3000, 60, beyondAscii);
    if (rng() % 100 == 0) d->FullText += "\nRef. " + std::string(kRareWord) + " 7";
    d->PDFPath = baseDir + "/store/" + d->ID + ".pdf";
    d->RecordPath = baseDir + "/records/" + d->Category + "/" + d->ID + ".md";
    d->ProcessedAt = *processed;
    d->IsExpense = rng() % 100 < 55;
    if (d->IsExpense) {
      // Cents are drawn from 10 to 99 to have two digits without padding: 7 and 5 give "7.15 EUR".
      d->Amount = std::to_string(rng() % 1000) + "." + std::to_string(rng() % 90 + 10) + " EUR";
      d->Vendor = kVendors[rng() % std::size(kVendors)];
      // Months 1 to 9 and days 10 to 19 fit the fixed digits and are valid in any month.
      d->Date = "2025-0" + std::to_string(rng() % 9 + 1) + "-1" + std::to_string(rng() % 10);
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

ScratchDir::ScratchDir() {
  // mkdtemp writes the chosen name over the X's, so the string must be modifiable.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

DataRoot::DataRoot(int count)
    : DataRoot([count](const std::string& root) {
        return count == 0 ? std::vector<processor::DocumentRef>() : GenerateDocuments(count, root);
      }) {}

DataRoot::DataRoot(const Documents& documents)
    : base(dir.path() + "/documents"), indexPath(base + "/index/master.json") {
  for (const char* sub : {"/index", "/inbox", "/store", "/exports"}) (void)MakeDirs(base + sub);
  const std::vector<processor::DocumentRef> docs = documents(base);
  if (docs.empty()) return;
  const std::string text = processor::IndexJson(docs);
  indexBytes = text.size();
  (void)WriteFile(indexPath, text, 0644);
}

processor::DocumentRef WithNewId(const processor::DocumentRef& like, char prefix) {
  // Shared by all prefixes and threads; each call takes its own number.
  static std::atomic<unsigned> next{0};
  auto doc = std::make_shared<processor::Document>(*like);
  // Prefix, 11 hex digits and the terminator: 'n' and 26 give "n0000000001a".
  char id[13];
  std::snprintf(id, sizeof id, "%c%011x", prefix, next++);
  doc->ID = id;
  // 12 and 52 characters make the 64 of a SHA-256 in hex, and the ID stays the hash's beginning.
  doc->Hash = doc->ID + std::string(52, '0');
  return doc;
}

}  // namespace tessaly::bench
