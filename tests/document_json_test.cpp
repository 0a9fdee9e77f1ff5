// The JSON form kept beside each catalogued document: its bytes are
// WriteDocument's, whole and without the full text, for documents with and
// without the members that are left out when empty, and with text to escape.
#include "processor/document_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"

namespace tessaly::processor {
namespace {

TEST(DocumentJsonTest, BytesAreTheDocumentsJsonForm) {
  Document plain;
  plain.ID = "0123456789ab";
  plain.Hash = plain.ID + std::string(52, '0');
  plain.Filename = "scan.pdf";
  plain.Category = "invoice";
  Document full = plain;
  full.Summary = "A \"quoted\" <summary> & more";
  full.FullText = "Line one\nline\ttwo \u2028 Größe \x01 end";
  full.IsExpense = true;
  full.Amount = "12,50 EUR", full.Vendor = "Café Müller", full.Date = "2025-03-10";
  full.Analysis = "builtin", full.Tags = {"tax", "Home"}, full.Note = "see \\ there";
  Document invalid = plain;
  invalid.FullText = "bad \xC3 byte";
  for (const Document& doc : {plain, full, invalid}) {
    SCOPED_TRACE(doc.FullText);
    const auto json = DocumentJson::Of(std::make_shared<const Document>(doc));
    JsonWriter whole;
    WriteDocument(whole, doc);
    std::string appended = "[";
    json->AppendWhole(appended);
    EXPECT_EQ(appended, "[" + whole.str());

    JsonWriter without;
    without.BeginObject();
    WriteDocumentMembers(without, doc, false);
    EXPECT_EQ(json->WithoutFullText() + "}", without.str() + "}");
    std::string open;
    json->AppendWhole(open, false);
    EXPECT_EQ(open + "}", whole.str());
    EXPECT_EQ(ETagOfJson(appended.substr(1)), ETagOf(doc));
  }
}

}  // namespace
}  // namespace tessaly::processor
