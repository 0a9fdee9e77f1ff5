// The terms of a search: words, phrases and exclusions as typed.
#include "processor/search_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly::processor {
namespace {

// A term as "word", "\"phrase\"", "-word" or "-\"phrase\"".
std::vector<std::string> Written(const std::vector<SearchTerm>& terms) {
  std::vector<std::string> out;
  for (const SearchTerm& t : terms) {
    // The parentheses are needed because + binds tighter than ?:. An excluded phrase with the text
    // a b comes out as -"a b", minus first and quotes inside.
    out.push_back((t.excluded ? "-" : "") + (t.phrase ? "\"" + t.text + "\"" : t.text));
  }
  return out;
}

// The lists are compared whole, so an extra, missing or reordered term fails. The rows fix that a
// quote opens a phrase only at a term's start or after its minus (12" stays a word), and that a
// lone minus or blank phrase gives no term.
TEST(SearchTermsTest, WordsPhrasesAndExclusions) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"water bill", {"water", "bill"}},
      {"  bill\t\twater\n", {"bill", "water"}},
      {"München\u00a0Rechnung\u3000x", {"München", "Rechnung", "x"}},
      {"\"water bill\"", {"\"water bill\""}},
      {"a \"water  bill\" b", {"a", "\"water  bill\"", "b"}},
      {"\"unclosed phrase", {"\"unclosed phrase\""}},
      {"\"a\"b", {"\"a\"", "b"}},
      {"-water bill", {"-water", "bill"}},
      {"bill -\"water rates\" x", {"bill", "-\"water rates\"", "x"}},
      {"--x", {"--x"}},
      {"hardware-store", {"hardware-store"}},
      {"12\" screen", {"12\"", "screen"}},
      {"- x", {"x"}},
      {"x -", {"x"}},
      {"\"\" \"  \" -\"\" x", {"x"}},
      {"\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Written(ParseSearchTerms(c.query)), c.terms);
  }
}

}  // namespace
}  // namespace tessaly::processor
