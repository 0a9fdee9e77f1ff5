// GET /search's matching against lower-casing each field whole: every
// field with every needle, the needles including each piece of each lowered
// field.
#include "processor/lowered_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace tessaly::processor {
namespace {

TEST(LoweredMatchTest, HoldsWhatTheLowerCasedFieldHolds) {
  const std::vector<std::string> fields = {
      "plain ASCII Text",
      "MÜLLER GmbH, Zählerstand",
      "İSTANBUL İzmir",
      "Kelvin \u212A and K",
      "Straße STRASSE",
      "ΣΟΦΊΑ σοφία ς",
      "abc\x80"
      "DEF \xC3",
      "квитанция оплата",
      "ǅemal Ǆ",
      "",
  };
  std::vector<std::string> needles = {"i",      "istanbul", "i̇",  "k",     "kelvin k",
                                      "müller", "straße",   "ss", "σοφία", "ς",
                                      "\uFFFD", "def",      "ǆ",  "x",     "k and k"};
  for (const std::string& field : fields) {
    // Every piece of the lowered field, cut between characters.
    const std::string lowered = ToLowerSimple(field);
    for (size_t begin = 0; begin < lowered.size(); begin += DecodeRune(lowered, begin).size) {
      for (size_t end = begin; end < lowered.size();) {
        end += DecodeRune(lowered, end).size;
        needles.push_back(lowered.substr(begin, end - begin));
      }
    }
  }
  for (const std::string& field : fields) {
    const LowerCasing casing = LowerCasingOf(field);
    const std::string lowered = ToLowerSimple(field);
    for (const std::string& needle : needles) {
      SCOPED_TRACE(field + " / " + needle);
      EXPECT_EQ(HoldsLowered(field, casing, needle), lowered.find(needle) != std::string::npos);
    }
  }
}

TEST(LoweredMatchTest, WhatLowerCasingDoesBeyondAscii) {
  struct Case {
    std::string field;
    bool beyondAscii, intoAscii;
  } cases[] = {
      {"ASCII Only", false, false}, {"müller", false, false}, {"MÜLLER", true, false},
      {"İzmir", true, true},        {"\u212A", true, true},   {"a\x80", true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.field);
    const LowerCasing casing = LowerCasingOf(test.field);
    EXPECT_EQ(casing.beyondAscii, test.beyondAscii);
    EXPECT_EQ(casing.intoAscii, test.intoAscii);
  }
}

}  // namespace
}  // namespace tessaly::processor
