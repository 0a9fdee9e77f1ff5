// The JSON writer's escaping and layout, and the reader's decoding rules.
#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace tessaly {
namespace {

// The result includes the surrounding quotes, so callers compare it with text that has quotes
// added. Starting from an empty string keeps one call's output out of the next.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonWriterTest, EscapesStrings) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string keeps its length, so the NUL case holds all three characters of a, NUL, b. A
    // plain char pointer would end after the a.
    std::string input;
    std::string expected;  // without the quotes
  } cases[] = {
      {"plain", "Invoice 42", "Invoice 42"},
      {"empty", "", ""},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"NUL", "a\0b"s, R"(a\u0000b)"},
      {"other controls in lower-case hex", "\x01\x0b\x1b\x1f", R"(\u0001\u000b\u001b\u001f)"},
      {"DEL is not a control here", "\x7f", "\x7f"},
      {"HTML characters", "<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
      {"slash unchanged", "a/b", "a/b"},
      {"two-byte letters unchanged", "Électricité", "Électricité"},
      {"three-byte characters unchanged", "日本 €", "日本 €"},
      {"four-byte character unchanged", "\xf0\x9f\x93\x84", "\xf0\x9f\x93\x84"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"neighbour of the separators unchanged", "\u2027\u202a", "\u2027\u202a"},
      {"U+FFFD itself unchanged", "\ufffd", "\ufffd"},
      {"largest code point unchanged", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lone continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"byte never in UTF-8", "\xff\xfe", R"(\ufffd\ufffd)"},
      {"truncated two-byte form at the end", "ab\xc3", R"(ab\ufffd)"},
      {"truncated three-byte form, each byte", "\xe2\x82z", R"(\ufffd\ufffdz)"},
      {"truncated four-byte form at the end", "\xf0\x9f\x93", R"(\ufffd\ufffd\ufffd)"},
      {"overlong two-byte slash", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte form", "\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate half", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"lead byte of nothing", "\xf5\x80", R"(\ufffd\ufffd)"},
      {"valid after invalid", "\xc3\xc3\xa9", R"(\ufffdé)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.input), "\"" + c.expected + "\"");
  }
}

// The escaping rules applied one character at a time, as a reference for the
// writer's run-copying form.
std::string ReferenceQuoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The header has no step because pos moves inside the body, before the switch, where every
  // branch has passed it. DecodeRune must report a size of at least one, for a bad byte too, or
  // the loop would not end.
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune r = DecodeRune(text, pos);
    const std::string_view one = text.substr(pos, r.size);
    pos += r.size;
    // Each continue leaves the switch and goes on with the next character of the for loop, so only
    // characters without a case of their own reach the test below.
    switch (r.rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case 0x2028:
        out += "\\u2028";
        continue;
      case 0x2029:
        out += "\\u2029";
        continue;
      // Bad input decodes to -1 and has to be caught here: it is also below 0x20, and the hex
      // branch would then index kHex with a negative number.
      case -1:
        out += "\\ufffd";
        continue;
    }
    if (r.rune < 0x20) {
      out += "\\u00";
      out += kHex[r.rune >> 4];
      out += kHex[r.rune & 0xF];
    } else {
      out += one;
    }
  }
  return out + "\"";
}

// Each kind of character at every position around the writer's blocks of
// sixteen bytes, alone and next to another.
TEST(JsonWriterTest, EscapesAtEveryPositionLikeTheReference) {
  using namespace std::string_literals;
  // The last entry needs the s suffix, since a NUL given as a plain literal would become an empty
  // string and test nothing.
  const std::string kinds[] = {"\"",
                               "\\",
                               "\n",
                               "\x01",
                               "\x1f",
                               "<",
                               "&",
                               "\x7f",
                               "\xc3\xa9",
                               "\xe2\x82\xac",
                               "\xe2\x80\xa8",
                               "\xe2\x80\xa9",
                               "\xf0\x9f\x93\x84",
                               "\xff",
                               "\xc3",
                               "\xed\xa0\x80",
                               "\0"s};
  for (const std::string& kind : kinds) {
    // The second character is nothing, the same kind again, a three-byte form cut short, or an
    // ASCII character that needs an escape. This puts two special places side by side, with no
    // plain run between them to copy.
    for (const std::string& next :
         {std::string(), kind, std::string("\xe2\x82"), std::string(">")}) {
      // Forty positions pass the block borders at 16 and 32, so multi-byte kinds also lie across a
      // border, for example a three-byte one starting at 15.
      for (size_t at = 0; at < 40; ++at) {
        // The lengths put the special characters at the very end, before a single a, before more
        // than a full block, and inside a text of fixed size. A tail shorter than a block and a
        // block with more after it are thus both met.
        for (size_t length : {at, at + 1, at + 17, size_t{64}}) {
          std::string text(std::max(length, at), 'a');
          text.insert(at, kind + next);
          SCOPED_TRACE(::testing::PrintToString(text));
          // An assertion that stops at the first difference, since one mistake could otherwise be
          // reported for thousands of the 10880 combinations. The trace above prints the failing
          // text.
          ASSERT_EQ(Quoted(text), ReferenceQuoted(text));
        }
      }
    }
  }
}

// Writes the same nested value, with empty containers inside, in `writer`.
std::string WriteSample(JsonWriter writer) {
  writer.BeginObject();
  writer.Key("a"), writer.Int(-1);
  writer.Key("b");
  writer.BeginArray();
  // Number takes its text ready made, and the expected output shows 0.5 just as it was given. The
  // empty object and array after it check that commas are right around containers with nothing
  // inside.
  writer.Bool(true), writer.Bool(false), writer.Null(), writer.Number("0.5");
  writer.BeginObject(), writer.EndObject();
  writer.BeginArray(), writer.EndArray();
  writer.EndArray();
  writer.Key("c<"), writer.String("x");
  writer.Key("d");
  writer.BeginObject();
  writer.Key("e"), writer.BeginArray(), writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  return writer.Take();
}

TEST(JsonWriterTest, CompactForm) {
  EXPECT_EQ(WriteSample(JsonWriter()),
            R"({"a":-1,"b":[true,false,null,0.5,{},[]],"c\u003c":"x","d":{"e":[]}})");
}

TEST(JsonWriterTest, IndentedForm) {
  // Each level adds two spaces, so the elements of b, two levels deep, stand behind four. Empty
  // containers stay on one line, and a space follows the colon, which the compact form does not
  // have.
  EXPECT_EQ(WriteSample(JsonWriter(2)),
            "{\n"
            "  \"a\": -1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    false,\n"
            "    null,\n"
            "    0.5,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\\u003c\": \"x\",\n"
            "  \"d\": {\n"
            "    \"e\": []\n"
            "  }\n"
            "}");
}

TEST(JsonWriterTest, EmptyAndScalarTopLevelValues) {
  struct Case {
    const char* name;
    int indent;
    // The lambdas in the table capture nothing, so they convert to a plain function pointer.
    void (*write)(JsonWriter&);
    const char* expected;
  } cases[] = {
      {"empty array", 0, [](JsonWriter& w) { w.BeginArray(), w.EndArray(); }, "[]"},
      {"empty array indented", 2, [](JsonWriter& w) { w.BeginArray(), w.EndArray(); }, "[]"},
      {"empty object indented", 2, [](JsonWriter& w) { w.BeginObject(), w.EndObject(); }, "{}"},
      {"string", 2, [](JsonWriter& w) { w.String("a&b"); }, R"("a\u0026b")"},
      {"one element indented", 4, [](JsonWriter& w) { w.BeginArray(), w.Int(7), w.EndArray(); },
       "[\n    7\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An indent of 0 selects the compact layout. The result is read in place with str(), where
    // WriteSample uses Take().
    JsonWriter writer(c.indent);
    c.write(writer);
    EXPECT_EQ(writer.str(), c.expected);
  }
}

// Two text fields whose names differ only in case, and a flag.
struct Record {
  // The starting value differs from every value in the tests' input, so a field that was left
  // alone can be told from one that was written, even with an empty text.
  std::string category = "unset";
  std::string Category = "unset";
  std::string summary = "unset";
  bool flag = false;
};

// The fields are bound to members of r, and Decode writes through them, so r has to outlive the
// call. Text that does not parse returns its error before any field is bound.
Status DecodeRecord(std::string_view json, Record& r, bool withUpperField) {
  auto parsed = ParseJson(json);
  if (!parsed) return tessaly::unexpected(parsed.error());
  JsonFields fields;
  fields.Text("category", r.category);
  // The order of binding counts: a key that matches no name exactly goes to the first field that
  // matches without case, so category must be bound before Category.
  if (withUpperField) fields.Text("Category", r.Category);
  fields.Text("summary", r.summary).Bool("is_expense", r.flag);
  return fields.Decode(*parsed);
}

// With both fields bound, the key Category goes to the second one although the first would match
// without case. CATEGORY matches neither exactly and so falls to category, the first bound.
TEST(JsonReaderTest, MatchesKeysExactlyFirstThenWithoutCase) {
  struct Case {
    const char* name;
    const char* json;
    bool withUpperField;
    std::string category, Category;
  } cases[] = {
      {"exact lower", R"({"category":"a"})", true, "a", "unset"},
      {"exact upper", R"({"Category":"b"})", true, "unset", "b"},
      {"no exact match: first field in order", R"({"CATEGORY":"c"})", true, "c", "unset"},
      {"any case with one field", R"({"CaTeGoRy":"d"})", false, "d", "unset"},
      {"both keys, two fields", R"({"Category":"b","category":"a"})", true, "a", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, or a value from the case before would hide a field that was not
    // set.
    Record r;
    ASSERT_TRUE(DecodeRecord(c.json, r, c.withUpperField));
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(r.Category, c.Category);
  }
}

// Only the lower-case field is bound here, so every spelling of the key leads to it. Members are
// applied in the object's order and a null is passed over: 1, 2, 3 leaves 3, while first followed
// by null leaves first.
TEST(JsonReaderTest, LastNonNullMemberForAFieldCounts) {
  struct Case {
    const char* name;
    const char* json;
    std::string category;
  } cases[] = {
      {"later key wins", R"({"category":"first","Category":"second"})", "second"},
      {"order is the object's", R"({"Category":"second","category":"first"})", "first"},
      {"later null keeps the earlier", R"({"category":"first","Category":null})", "first"},
      {"one key three times", R"({"category":"1","Category":"2","category":"3"})", "3"},
      {"the same key, then null", R"({"category":"a","category":null})", "a"},
      {"null alone sets nothing", R"({"CATEGORY":null})", "unset"},
      {"near miss: a non-ASCII letter is no other letter", "{\"categor\xc3\xbd\":\"x\"}", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    ASSERT_TRUE(DecodeRecord(c.json, r, false));
    EXPECT_EQ(r.category, c.category);
  }
}

TEST(JsonReaderTest, KeyCaseFoldingReachesBeyondAscii) {
  std::string text = "unset";
  JsonFields fields;
  fields.Text("état", text);
  auto etat = ParseJson(R"({"ÉTAT":"ok"})");
  // The parse result is tested first in the same condition, so a failed parse is never
  // dereferenced.
  ASSERT_TRUE(etat && fields.Decode(*etat));
  EXPECT_EQ(text, "ok");

  // The Kelvin sign folds to 'k'.
  std::string kind;
  // The bytes e2 84 aa are U+212A. The hex escape ends at the i because that is no hex digit, so
  // the key is that sign followed by ind.
  auto kelvin = ParseJson("{\"\xe2\x84\xaaind\":\"k\"}");
  // The whole chain runs in one expression, which keeps the temporary JsonFields alive until
  // Decode has returned.
  ASSERT_TRUE(kelvin && JsonFields().Text("kind", kind).Decode(*kelvin));
  EXPECT_EQ(kind, "k");
}

// Messages name the field as it was bound, not as the input spells it: IS_EXPENSE is reported as
// is_expense. A wrong type at the top has no field to name. What a failed decode leaves in the
// record is not checked.
TEST(JsonReaderTest, WrongTypeFailsTheWholeDecode) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  } cases[] = {
      {"number for text", R"({"summary":5})",
       R"(json: cannot decode number into string field "summary")"},
      {"text for flag", R"({"is_expense":"true"})",
       R"(json: cannot decode string into boolean field "is_expense")"},
      {"object for text, after a good member", R"({"category":"a","summary":{}})",
       R"(json: cannot decode object into string field "summary")"},
      {"array for flag", R"({"IS_EXPENSE":[]})",
       R"(json: cannot decode array into boolean field "is_expense")"},
      {"not an object", R"(["category"])", "json: cannot decode array into an object"},
      {"a text is not an object", R"("x")", "json: cannot decode string into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    Status status = DecodeRecord(c.json, r, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.error);
  }
}

TEST(JsonReaderTest, NullSetsNothingAndUnknownKeysAreIgnored) {
  Record r;
  // A top-level null decodes with success, unlike an array or a string there, which fail.
  ASSERT_TRUE(DecodeRecord("null", r, false));
  EXPECT_EQ(r.category, "unset");
  EXPECT_EQ(r.summary, "unset");

  // The category inside nested belongs to another object and must not reach the field of the same
  // name; the list and the number under unknown keys are passed over whatever their type.
  ASSERT_TRUE(DecodeRecord(R"({"other":5,"nested":{"category":"no"},"summary":"s",)"
                           R"("is_expense":true,"list":[1,2]})",
                           r, false));
  EXPECT_EQ(r.category, "unset");
  EXPECT_EQ(r.summary, "s");
  EXPECT_TRUE(r.flag);
}

// White space may surround the value, but a second value is an error here, while
// ParseFirstJsonValue accepts it.
TEST(JsonReaderTest, ParseJsonTakesExactlyOneValue) {
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
  } cases[] = {
      {"value with white space", " \n[1, {\"a\": null}]\t ", true},
      {"invalid UTF-8 inside a string", "\"\xff\xc3\"", true},
      {"trailing data", "[1] [2]", false},
      {"empty", "", false},
      {"broken off", "[1,", false},
      {"not JSON", "garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseJson(c.text).has_value(), c.ok);
  }
  // Two bad bytes give two replacement characters, and the parse still succeeds.
  EXPECT_EQ(ParseJson("\"\xff\xc3\"")->text, "\ufffd\ufffd");
}

// A parsed value in compact JSON, numbers shown as '#'.
std::string Show(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return node.boolean ? "true" : "false";
    case JsonNode::Kind::Number:
      return "#";
    case JsonNode::Kind::String:
      return Quoted(node.text);
    case JsonNode::Kind::Array: {
      std::string out = "[";
      // The length is 1 while only the bracket is there, so the first element gets no comma and
      // later ones do: two numbers give [#,#].
      for (const JsonNode& e : node.elements) out += (out.size() > 1 ? "," : "") + Show(e);
      return out + "]";
    }
    case JsonNode::Kind::Object: {
      std::string out = "{";
      for (const auto& [key, value] : node.members) {
        out += (out.size() > 1 ? "," : "") + Quoted(key) + ":" + Show(value);
      }
      return out + "}";
    }
  }
  // Reached only by a kind outside the enumerators above, so that every path returns a text.
  return "?";
}

// The key b appears twice and both members stay in the tree. Choosing the last one is the business
// of JsonFields, not of the parser.
TEST(JsonReaderTest, KeepsEveryMemberInOrder) {
  auto parsed = ParseJson(R"({"b":1,"a":[true,null,"x"],"b":{"c":false},"B":"y"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Show(*parsed), R"({"b":#,"a":[true,null,"x"],"b":{"c":false},"B":"y"})");
}

// Bad text decodes to U+FFFD, once, wherever a string is read.
TEST(JsonReaderTest, DecodesBadTextToTheReplacementCharacter) {
  // The first case splits its literal before the b, which is a hex digit and would otherwise be
  // taken into the \xff escape. For the upper-case pair, D800 adds nothing to 0x10000 and DFFF
  // adds 0x3ff, giving U+103FF, the bytes f0 90 8f bf; DBFF then has no partner and is replaced.
  struct Case {
    const char* name;
    std::string_view json;  // a JSON string
    std::string_view text;  // what it decodes to
  } cases[] = {
      {"byte never in UTF-8",
       "\"a\xff"
       "b\"",
       "a\ufffd"
       "b"},
      {"broken two-byte form at the end", "\"a\xc3\"", "a\ufffd"},
      {"each byte of a broken form", "\"\xe2\x82z\"", "\ufffd\ufffdz"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"valid text unchanged", "\"Straße \xe2\x82\xac \xf0\x9f\x93\x84\"", "Straße € 📄"},
      {"lone leading surrogate", R"("x\ud800")", "x\ufffd"},
      {"lone trailing surrogate", R"("\udc00x")", "\ufffdx"},
      {"two leading surrogates", R"("\ud83d\ud83d\ude00")", "\ufffd😀"},
      {"leading surrogate before another escape", R"("\ud800\u0041")", "\ufffdA"},
      {"leading surrogate before a short escape", R"("\ud800\n")", "\ufffd\n"},
      {"upper-case hex", R"("\uD800\uDFFF\uDBFF")", "\xf0\x90\x8f\xbf\ufffd"},
      {"a pair unchanged", R"("\ud83d\ude00")", "😀"},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"escaped backslash, then a lone surrogate", R"("\\\ud800")", "\\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = ParseJson(c.json);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->text, c.text);
    // The joined text is a temporary that is gone after this statement, so the node has to own its
    // text for the comparison below.
    auto first = ParseFirstJsonValue(std::string(c.json) + " trailing");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->text, c.text);
    EXPECT_TRUE(IsValidUtf8(whole->text));

    // The same string serves as key and as value, since a key could take another path through the
    // decoder than a value does.
    const std::string object = "{" + std::string(c.json) + ":" + std::string(c.json) + "}";
    auto inObject = ParseJson(object);
    ASSERT_TRUE(inObject);
    ASSERT_EQ(inObject->members.size(), 1u);
    EXPECT_EQ(inObject->members[0].first, c.text);
    EXPECT_EQ(inObject->members[0].second.text, c.text);
  }
}

// Elements as they come, the same for the text whole and cut anywhere.
TEST(JsonReaderTest, ArrayReaderHandsOnEachElement) {
  struct Case {
    const char* name;
    std::string_view json;
    const char* error;  // nullptr when it reads
    // What the sink has received by the end, also when reading fails: with trailing data the
    // complete element before it has already been handed on, while a broken-off element never is.
    std::vector<std::string> elements;
  } cases[] = {
      {"elements of each kind",
       R"( [ {"a":"x","a":null}, null, 12.5, "s", [1,[2]], true ] )",
       nullptr,
       {R"({"a":"x","a":null})", "null", "#", R"("s")", "[#,[#]]", "true"}},
      {"empty array", "[]", nullptr, {}},
      {"null", " null ", nullptr, {}},
      {"object", R"({"a":1})", "json: cannot decode object into an array", {}},
      {"text", R"("a")", "json: cannot decode string into an array", {}},
      {"number", "7", "json: cannot decode number into an array", {}},
      {"empty", "", "unexpected end of JSON input", {}},
      {"white space", " \n", "unexpected end of JSON input", {}},
      {"broken off", R"([{"a":)", "unexpected end of JSON input", {}},
      {"trailing data", "[1] x", "invalid JSON at offset 4: extra data", {"#"}},
      {"second value", "[1][2]", "invalid JSON at offset 3: extra data", {"#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One more than the text's length passes it whole and still gives a step above zero when the
    // text is empty. The small sizes cut inside tokens, such as between the letters of null.
    for (size_t pieceSize : {c.json.size() + 1, size_t{1}, size_t{2}, size_t{5}}) {
      SCOPED_TRACE(pieceSize);
      std::vector<std::string> seen;
      JsonArrayReader reader([&seen](JsonNode&& element) -> Status {
        seen.push_back(Show(element));
        return {};
      });
      Status status;
      // Stops at the first failed piece. An empty text makes no Write call at all, so its error
      // has to come from Finish.
      for (size_t at = 0; status && at < c.json.size(); at += pieceSize) {
        status = reader.Write(c.json.substr(at, pieceSize));
      }
      // Finish is called only when all pieces were taken, which keeps an earlier error from being
      // replaced. Offsets count from the start of the whole text: in "[1] x" the x is at 4 for
      // every piece size.
      if (status) status = reader.Finish();
      if (c.error) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
      } else {
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(reader.count(), c.elements.size());
      }
      EXPECT_EQ(seen, c.elements);
    }
  }
}

TEST(JsonReaderTest, ArrayReaderStopsAtTheSinksFailure) {
  int calls = 0;
  // The second call fails, so the third element must not arrive, and the sink's own error comes
  // back unchanged.
  Status status = ParseJsonArray("[1,2,3]", [&calls](JsonNode&&) -> Status {
    return ++calls == 2 ? Fail("no second") : Status{};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "no second");
  EXPECT_EQ(calls, 2);
}

// A lone surrogate escape after some elements: each element reaches the sink
// once, whether the sink takes it or stops the reading.
TEST(JsonReaderTest, ArrayWithALoneSurrogateHandsEachElementOnOnce) {
  // The second element needs its surrogate replaced. If that were done by starting the text again,
  // the first element would be counted twice.
  int calls = 0;
  Status status = ParseJsonArray(R"([{"a":"x"},{"a":"\ud800"}])", [&calls](JsonNode&&) -> Status {
    ++calls;
    return {};
  });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(calls, 2);

  // Now the sink refuses the first element, so the call with the surrogate must never come.
  calls = 0;
  status = ParseJsonArray(R"([1,"\udc00"])", [&calls](JsonNode&&) -> Status {
    ++calls;
    return Fail("stop");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(calls, 1);
}

// EOF means that nothing but white space was found, and unexpected EOF that a value began and did
// not end. A lone number has no closing mark, so the end of the text completes it.
TEST(JsonReaderTest, ParseFirstJsonValue) {
  struct Case {
    const char* name;
    std::string_view text;
    const char* error;     // nullptr when it parses
    const char* expected;  // the value, as Show writes it
  } cases[] = {
      {"empty", "", "EOF", nullptr},
      {"white space only", " \r\n\t ", "EOF", nullptr},
      {"object broken off", R"({"a":)", "unexpected EOF", nullptr},
      {"array broken off", "  [1, 2", "unexpected EOF", nullptr},
      {"string broken off", R"("abc)", "unexpected EOF", nullptr},
      {"trailing text ignored", R"({"a":1} and then some)", nullptr, R"({"a":#})"},
      {"second value ignored", R"({"a":1}{"b":2})", nullptr, R"({"a":#})"},
      {"trailing garbage after an array", "[true]]]", nullptr, "[true]"},
      {"a lone number", "42", nullptr, "#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseFirstJsonValue(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(Show(*parsed), c.expected);
    }
  }
  // Text that is not JSON is neither of the end-of-input errors.
  auto bad = ParseFirstJsonValue("nope");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text(), "EOF");
  EXPECT_NE(bad.error().text(), "unexpected EOF");
}

}  // namespace
}  // namespace tessaly
