// A body of pieces: what it sends and counts, which bytes it shares rather
// than copies, and that copies of it stay apart.
#include "api/body_pieces.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaly::testing {
namespace {

TEST(BodyPiecesTest, SharesBytesAndJoinsShortOwnedTexts) {
  const auto first = std::make_shared<const std::string>("{\"id\":\"a\"}");
  const auto second = std::make_shared<const std::string>("{\"id\":\"b\"}");
  // Long enough to get a piece of its own, where the shorter texts of the other cases are joined
  // to their neighbour.
  const std::string longText(4096, 'x');
  // Only the field that belongs to the kind is used: shared for kShare, owned for kAppend.
  struct Step {
    enum Kind { kShare, kAppend } kind;
    std::shared_ptr<const std::string> shared;
    std::string owned;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string bytes;
    // Neighbouring owned texts count once, but a shared piece between them ends the run: "[",
    // first, ",", second and "]" make 5.
    size_t pieces;
  };
  const Case cases[] = {
      {"nothing", {}, "", 0},
      {"empty texts add no piece", {{Step::kAppend, nullptr, ""}}, "", 0},
      {"owned texts join",
       {{Step::kAppend, nullptr, "{\"docs\":["}, {Step::kAppend, nullptr, "]}"}},
       "{\"docs\":[]}",
       1},
      {"shared between owned",
       {{Step::kAppend, nullptr, "["},
        {Step::kShare, first, ""},
        {Step::kAppend, nullptr, ","},
        {Step::kShare, second, ""},
        {Step::kAppend, nullptr, "]"}},
       "[" + *first + "," + *second + "]",
       5},
      {"a long text keeps a piece of its own",
       {{Step::kAppend, nullptr, "["}, {Step::kAppend, nullptr, longText}},
       "[" + longText,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::BodyPieces body;
    for (const Step& step : c.steps) {
      if (step.kind == Step::kShare) {
        body.Share(step.shared);
      } else {
        body.Append(step.owned);
      }
    }
    EXPECT_EQ(body.Join(), c.bytes);
    EXPECT_EQ(body.size(), c.bytes.size());
    EXPECT_EQ(body.empty(), c.bytes.empty());
    EXPECT_EQ(body.pieces().size(), c.pieces);
    for (const api::BodyPieces::Piece& piece : body.pieces()) {
      // Addresses are compared, not contents, because a copy would hold equal text and pass Join
      // above.
      if (piece.owner == first) {
        EXPECT_EQ(piece.bytes.data(), first->data()) << "copied";
      }
      if (piece.owner == second) {
        EXPECT_EQ(piece.bytes.data(), second->data()) << "copied";
      }
    }
  }
}

TEST(BodyPiecesTest, CopiesGoOnApart) {
  api::BodyPieces original;
  original.Append("[1");
  // Both bodies now go on from the same "[1". If they wrote to the same spot after it, one would
  // show the other's ending.
  api::BodyPieces copy = original;
  original.Append(",2]");
  copy.Append("]");
  EXPECT_EQ(original.Join(), "[1,2]");
  EXPECT_EQ(copy.Join(), "[1]");
  EXPECT_EQ(copy.size(), 3u);
}

// Short texts over many blocks, between shared pieces: every byte stays
// where the pieces view it, in a copy taken halfway too.
TEST(BodyPiecesTest, ShortTextsOverManyBlocksStayWhereTheyAre) {
  const auto shared = std::make_shared<const std::string>("<shared>");
  api::BodyPieces body;
  std::string expected;
  api::BodyPieces half;
  std::string expectedHalf;
  for (int i = 0; i < 5000; ++i) {
    const std::string text = std::to_string(i) + ",";
    body.Append(text);
    expected += text;
    // This holds for 50 values of i, from 0 to 4900, so shared pieces keep interrupting the short
    // texts.
    if (i % 100 == 0) {
      body.Share(shared);
      expected += *shared;
    }
    // 2500 is also a multiple of 100, so the copy ends with a shared piece, and the body then
    // takes in 2499 more texts.
    if (i == 2500) {
      half = body;
      expectedHalf = expected;
    }
  }
  EXPECT_EQ(body.Join(), expected);
  EXPECT_EQ(body.size(), expected.size());
  EXPECT_EQ(half.Join(), expectedHalf);
  // The 50 shared pieces leave 51 runs of short texts, so 101 pieces is the least possible. The
  // bound leaves room for runs split between blocks, while a piece for each text would make 5050.
  EXPECT_LT(body.pieces().size(), 200u) << "short texts side by side share a piece";
}

TEST(BodyPiecesTest, SharedBytesMayBePartOfTheirOwner) {
  struct Record {
    int number = 7;
    std::string json = "{\"number\":7}";
  };
  auto record = std::make_shared<const Record>();
  api::BodyPieces body;
  // The piece views only the json member, but its owner is the whole record, which has to live as
  // long as the view does.
  body.Share(record, record->json);
  // A weak pointer does not keep the record alive, so after the reset the body alone can be
  // holding it.
  const std::weak_ptr<const Record> watched = record;
  record.reset();
  ASSERT_FALSE(watched.expired()) << "the body keeps its owner alive";
  EXPECT_EQ(body.Join(), "{\"number\":7}");
  // Replacing the body drops its pieces and with them the last owner, so the record must be gone.
  body = api::BodyPieces();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tessaly::testing
