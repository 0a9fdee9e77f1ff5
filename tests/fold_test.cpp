// Folding for matching: each class of rule, the white space and byte rules,
// and the piecewise folding against ICU's normalizers applied to the whole.
#include "common/fold.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"

namespace tessaly {
namespace {

// One table row per folding rule, each with its exact expected output. The checks are EXPECTs
// under a named trace, so one broken rule is reported by name and the rows after it still run.
TEST(FoldTest, EachRule) {
  struct Case {
    const char* name;
    std::string text;
    std::string folded;
  } cases[] = {
      {"ASCII letters lower-cased", "Invoice TOTAL 12.50 EUR", "invoice total 12.50 eur"},
      {"full case folding of sharp s", "STRAßE Straße", "strasse strasse"},
      {"capital sharp s", "\u1e9e", "ss"},
      {"Greek capitals and final sigma", "ΣΟΦΊΑ σοφίας", "σοφια σοφιασ"},
      {"Cyrillic", "КВИТАНЦИЯ оплата", "квитанция оплата"},
      {"dotted capital I", "İSTANBUL", "istanbul"},
      {"accents", "Café électricité", "cafe electricite"},
      {"umlauts", "München Größe", "munchen grosse"},
      {"several marks on one letter", "ṏ Ǖ", "o u"},
      {"a decomposed accent", "cafe\u0301", "cafe"},
      {"a lone mark", "\u0301x", "x"},
      {"iota subscript folds to iota", "ᾳ", "αι"},
      {"letters with stroke", "Søren Łódź Đorđe ħ", "soren lodz dorde h"},
      {"capital letters with stroke", "ØŁĐ", "old"},
      {"eth and dotless i", "Ðı", "di"},
      {"ligature letters", "Æble Œuvre þorn", "aeble oeuvre thorn"},
      {"compatibility ligatures", "ﬁle ﬀ", "file ff"},
      {"full-width letters", "ＡＢＣ１２３", "abc123"},
      {"circled and superscript digits", "① m²", "1 m2"},
      {"square compatibility forms", "㎏", "kg"},
      {"soft hyphen dropped", "Rech\u00adnung", "rechnung"},
      {"white space runs", "a \t\n b\r\n\fc", "a b c"},
      {"long ASCII runs", "The QUICK brown fox\tJUMPS over the lazy DOG  twice,\n\nthen RESTS.",
       "the quick brown fox jumps over the lazy dog twice, then rests."},
      {"non-ASCII white space", "a\u00a0\u3000b\u2028c\u0085d", "a b c d"},
      {"leading and trailing space kept once", "  a  ", " a "},
      {"Hangul syllable unchanged", "가", "가"},
      {"conjoining jamo composed", "\u1100\u1161", "가"},
      {"symbols unchanged", "€ 12,50 + $ & <b>", "€ 12,50 + $ & <b>"},
      {"invalid bytes",
       "a\xff"
       "b\xc3",
       "a\ufffdb\ufffd"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FoldText(c.text), c.folded);
  }
}

// Each folded byte has one origin: the byte offset in the input of the character it came from. "a
// b" folds to "a b" with origins 0, 1, 3, so the one space left of a run points at the run's
// start. "ßx" folds to "ssx" with 0, 0, 2, since ß gives two bytes and takes two. A dropped soft
// hyphen leaves no entry, but its two bytes still count, so the e after it has origin 2.
TEST(FoldTest, OriginsPointAtTheCharacterEachByteCameFrom) {
  struct Case {
    std::string text;
    std::vector<uint32_t> origins;
  } cases[] = {
      {"Ab", {0, 1}},       {"a  b", {0, 1, 3}}, {"ßx", {0, 0, 2}}, {"ée", {0, 2}},
      {"e\u0301x", {0, 3}}, {"\u00adé", {2}},    {"ﬁ", {0, 0}},     {"Ж", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint32_t> origins;
    const std::string folded = FoldText(c.text, origins);
    // Asking for origins must not change the folded text.
    EXPECT_EQ(folded, FoldText(c.text));
    EXPECT_EQ(origins, c.origins);
  }
}

// The question is whether the folding differs from the text by no more than ASCII lower-casing and
// ASCII white space, not whether the text is ASCII. "€ 12 оплата" passes because its non-ASCII
// characters fold to themselves. A no-break space fails because it turns into a plain one, and so
// does a bad byte, which turns into U+FFFD.
TEST(FoldTest, AsciiFoldingIsNoMoreThanLowerCaseAndSpaces) {
  struct Case {
    std::string text;
    bool ascii;
  } cases[] = {
      {"", true},
      {"Invoice\tTOTAL\n\n12", true},
      {"€ 12 оплата", true},  // folds to itself
      {"Café", false},
      {"КВИТАНЦИЯ", false},
      {"a\u00a0b", false},
      {"Rech\u00adnung", false},
      {"a\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsAsciiFolding(c.text, FoldText(c.text)), c.ascii);
  }
}

// ICU's normalizers applied to the whole text at once, with the base
// letters of the pieces below: what folding piece by piece must give.
std::string FoldAllAtOnce(std::string_view text) {
  // Letters that no normalizer splits into a base and a mark. Lower-case keys are enough because
  // case folding runs first, so Ø arrives here as ø. The map covers just the pieces used below:
  // adding a piece such as đ needs an entry here too, or the two foldings will disagree.
  static const std::map<UChar32, const char16_t*> kBase = {
      {0x00F8, u"o"}, {0x0142, u"l"}, {0x00E6, u"ae"}, {0x00FE, u"th"}, {0x0131, u"i"}};
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkcCasefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  EXPECT_TRUE(U_SUCCESS(status));
  // Case folding has to come before marks are dropped: U+0345 is a mark that folds to the letter
  // iota, and would be lost the other way round. Decomposing afterwards splits é into e and
  // U+0301, so that the mark stands alone and can be skipped.
  const icu::UnicodeString decomposed =
      nfd->normalize(nfkcCasefold->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                 text.data(), static_cast<int32_t>(text.size()))),
                                             status),
                     status);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // Moves on before the skip below, which would otherwise loop forever on a mark. A character
    // outside the basic plane, such as U+10400 in the pieces, takes two units.
    i += U16_LENGTH(c);
    // Spacing marks are kept. U+0B47 and U+0B3E among the pieces are of that kind, and they
    // compose with each other.
    if (u_charType(c) == U_NON_SPACING_MARK || u_charType(c) == U_ENCLOSING_MARK) continue;
    if (auto base = kBase.find(c); base != kBase.end()) {
      kept.append(base->second);
    } else if (u_isUWhiteSpace(c)) {
      // Looking at what was kept, not at the input, also joins spaces that had only dropped marks
      // between them.
      if (!kept.endsWith(u" ")) kept.append(u' ');
    } else {
      kept.append(c);
    }
  }
  std::string out;
  // Decomposition also split Hangul syllables into jamo; composing again turns 가 back into one
  // character.
  nfc->normalize(kept, status).toUTF8String(out);
  // Composition can bring spaces together only through characters that fold
  // to spaces; none of the pieces below does.
  return out;
}

// Joins random pieces so that rules meet at the seams: a mark after a letter or a space, jamo
// after a syllable, a letter after a run of spaces. The bytes \xc3 and \x9f are invalid alone, but
// side by side in that order they are a valid ß.
TEST(FoldTest, PieceByPieceIsTheWholeAtOnce) {
  const std::vector<std::string> pieces = {
      "a",
      "E",
      "z",
      " ",
      "\t",
      "\n",
      "é",
      "e\u0301",
      "\u0301",
      "\u0308\u0304",
      "ß",
      "\u1e9e",
      "İ",
      "ı",
      "Σ",
      "ς",
      "ᾳ",
      "\u0345",
      "ﬁ",
      "Ａ",
      "①",
      "\u00ad",
      "ø",
      "Ø",
      "ł",
      "æ",
      "þ",
      "가",
      "\u1100",
      "\u1161",
      "\u11a8",
      "\u0b47",
      "\u0b3e",
      "ǅ",
      "\u212b",
      "\u2126",
      "\u00a0",
      "\u3000",
      "€",
      "ǖ",
      "u",
      "\u0344",
      "К",
      "ж",
      "\xf0\x90\x90\x80",
      "\xff",
      "\xc3",
      "\x9f",
      "1",
      "Invoice TOTAL due 12.50",
      "  \t\n  ",
      "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ",
  };
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t n = 1 + rng() % 12; n > 0; --n) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string whole = text;
    MakeValidUtf8(whole);  // ICU reads a bad byte as U+FFFD as well
    const std::string folded = FoldText(text);
    EXPECT_EQ(folded, FoldAllAtOnce(whole));
    EXPECT_EQ(FoldText(folded), folded);  // a fixed point
    std::vector<uint32_t> origins;
    EXPECT_EQ(FoldText(text, origins), folded);
    // A hard stop, as the loop below would otherwise report on origins that do not line up with
    // the folded bytes.
    ASSERT_EQ(origins.size(), folded.size());
    std::vector<bool> starts(text.size(), false);  // where a character, or a bad byte, begins
    // Marked on the text as passed in, not on its repaired copy: origins are offsets into the
    // former, and the repair can change lengths.
    for (size_t pos = 0; pos < text.size(); pos += DecodeRune(text, pos).size) starts[pos] = true;
    for (size_t i = 0; i < origins.size(); ++i) {
      // Must stop the test on failure, because the value is used as an index two lines down.
      ASSERT_LT(origins[i], text.size());
      // Origins may repeat, when one character gives several bytes, but never go back.
      EXPECT_TRUE(i == 0 || origins[i] >= origins[i - 1]);
      EXPECT_TRUE(starts[origins[i]]) << "origin inside a character at " << i;
    }
  }
}

// Threads that fold text of scripts no other test uses at once, so that
// the first uses of their code points meet.
TEST(FoldTest, SeveralThreadsFoldAtOnce) {
  const std::vector<std::string> texts = {
      "ԱՐԱՐԱՏ Երևան", "ᏣᎳᎩ ᎦᏬᏂᎯᏍᏗ", "ᐃᓄᒃᑎᑐᑦ", "ሰላም ዓለም", "ᠮᠣᠩᠭᠣᠯ", "ⴰⵎⴰⵣⵉⵖ", "ꦗꦮ", "𐌰𐌱𐌲 GOTHIC",
  };
  std::vector<std::string> expected;
  // Sized before the threads start and not resized while they run, so each thread can append to
  // its own element without a lock.
  std::vector<std::vector<std::string>> got(8);
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        // Each thread starts one text further along and wraps round: thread 3 begins with the
        // fourth text. Between them the threads begin with all eight.
        for (size_t i = 0; i < texts.size(); ++i)
          got[t].push_back(FoldText(texts[(i + t) % texts.size()]));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (size_t t = 0; t < got.size(); ++t) {
    for (size_t i = 0; i < texts.size(); ++i) {
      // The single-threaded folding is done only now, after the join. Done earlier, it would be
      // the first to use these code points and the threads would no longer meet on them.
      EXPECT_EQ(got[t][i], FoldText(texts[(i + t) % texts.size()]));
    }
  }
  // A literal result, so that the test does not rest only on comparing FoldText with itself.
  EXPECT_EQ(FoldText("ԱՐԱՐԱՏ"), "արարատ");
}

}  // namespace
}  // namespace tessaly
