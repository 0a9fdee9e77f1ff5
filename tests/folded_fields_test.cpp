// The searched fields folded once: which are copied, where an occurrence in
// a folding lies in the field it came from, and the snippet cut around it
// from the field as written.
#include "processor/folded_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "common/fold.h"
#include "common/text.h"
#include "processor/finder.h"
#include "processor/term_match.h"

namespace tessaly::processor {
namespace {

// Each case a full text, a term, and the offset in the text where the
// occurrence begins that the folding finds first.
struct Case {
  const char* name;
  std::string text;
  std::string term;
  size_t at;
};

const Case kCases[] = {
    {"sharp s", "Die Straße ist lang, die Strasse auch", "strasse ist", 4},
    {"ligature", "Eine ﬁnale ﬁle", "file", 13},
    {"combining accents", "Cafe\u0301 cafe\u0301 noir", "noir", 14},
    {"combining accent in the term", "voilà: CAFÉ", "cafe", 8},
    {"Turkish dotted I", "İSTANBUL İzmir", "izmir", 10},
    {"dropped soft hyphen", "Rech\u00adnung Zahl", "zahl", 11},
    {"white space made one", "Größe\t\t \n  Überweisung", "grosse uberweisung", 0},
    {"after white space made one", "Größe\t\t \n  Überweisung", "uberweisung", 13},
    {"Cyrillic upper case", "КВИТАНЦИЯ № 5", "5", 23},
    {"ASCII in place", "Hello \t World", "hello world", 0},
    {"lower-case Cyrillic in place", "квитанция  оплата", "оплата", 20},
};

TEST(FoldedFieldsTest, OccurrencesLeadBackToTheCharacterTheyCameFrom) {
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    Document doc;
    doc.FullText = test.text;
    const FoldedFields folded = FoldedFields::Of(doc);
    const FieldText field = folded.Field(doc, kFullTextField);
    // Copied exactly when matching in place would not find what folding does.
    EXPECT_EQ(field.inPlace, IsAsciiFolding(test.text, FoldText(test.text)));
    if (!field.inPlace) {
      EXPECT_EQ(field.text, FoldText(test.text));
    }
    const std::vector<FoldedTerm> terms = FoldTerms({{test.term}});
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_TRUE(Holds(doc, folded, terms[0]));
    EXPECT_EQ(FirstOccurrence(doc, folded, kFullTextField, terms), test.at);

    // Far into a longer text, the snippet holds the occurrence as written,
    // cut between characters.
    Document longer = doc;
    longer.FullText.clear();
    for (int i = 0; i < 30; ++i) longer.FullText += "Füllwort Ölkännchen ";
    const size_t hit = longer.FullText.size() + test.at;
    longer.FullText += test.text;
    for (int i = 0; i < 30; ++i) longer.FullText += " ﬁn de texte";
    longer.ID = "aaaaaaaaaaaa";
    const auto ref = std::make_shared<const Document>(longer);
    const FindFacts facts = FindFacts::Of(*ref, DateOrder::kDayMonthYear);
    FindRequest request;
    request.terms = {{test.term}};
    Finder finder(request);
    finder.Consider(ref, facts);
    const FindResult result = finder.Finish();
    ASSERT_EQ(result.count, 1u);
    const std::string& snippet = result.page.at(0).snippet;
    EXPECT_TRUE(IsValidUtf8(snippet)) << snippet;
    EXPECT_TRUE(snippet.starts_with("…")) << snippet;
    // The hit's first word, as written, is in it.
    const std::string word =
        longer.FullText.substr(hit, longer.FullText.find_first_of(" \t\n", hit) - hit);
    EXPECT_NE(snippet.find(word), std::string::npos) << snippet << " lacks " << word;
  }
}

// A document of ASCII fields, and one whose text beyond ASCII folds as it
// stands, keep no copies.
TEST(FoldedFieldsTest, FieldsThatFoldAsTheyStandAreNotCopied) {
  Document ascii;
  ascii.Summary = "Invoice\tNO. 5", ascii.FullText = "Thank you", ascii.Vendor = "IKEA";
  Document lower = ascii;
  lower.FullText = "квитанция оплата";
  Document marked = ascii;
  marked.Note = "Café";
  EXPECT_EQ(FoldedFields::Of(ascii).HeldBytes(), 0u);
  EXPECT_EQ(FoldedFields::Of(lower).HeldBytes(), 0u);
  const FoldedFields folded = FoldedFields::Of(marked);
  EXPECT_GT(folded.HeldBytes(), 0u);
  EXPECT_EQ(folded.Field(marked, kNoteField).text, "cafe");
  EXPECT_TRUE(folded.Field(marked, 0).inPlace);
  EXPECT_EQ(folded.Field(marked, 0).text, "Invoice\tNO. 5");
}

}  // namespace
}  // namespace tessaly::processor
