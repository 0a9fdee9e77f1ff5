// GET /find through the server's handler: the matching rules, the filters,
// the order and the pages, the totals, the answer's form and its refusals,
// and its results against a plain scan of folded text over a varied
// catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/server.h"
#include "common/fold.h"
#include "common/text.h"
#include "common/timestamp.h"
#include "processor/amount.h"
#include "processor/catalogue.h"
#include "processor/document_date.h"
#include "processor/processor.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

namespace json = boost::json;
using processor::Document;
using processor::DocumentRef;

Timestamp At(const std::string& rfc3339) {
  std::optional<Timestamp> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Timestamp{});
}

// A document whose ID is twelve times `c`, with nothing searchable but what
// the caller sets, and paths that hold a word no search may find.
Document Doc(char c) {
  Document d;
  d.ID = std::string(12, c);
  d.Hash = d.ID + std::string(52, '0');
  d.PDFPath = "/data/store/pathword.pdf";
  d.RecordPath = "/data/records/pathword.md";
  d.ProcessedAt = At("2025-01-01T00:00:00Z");
  return d;
}

std::string Id(char c) { return std::string(12, c); }

// A catalogue in a temporary data root and its server, asked without
// sockets.
class FindTest : public ::testing::Test {
 protected:
  void Load(const std::vector<Document>& docs) {
    std::vector<DocumentRef> refs;
    for (const Document& d : docs) refs.push_back(std::make_shared<const Document>(d));
    WriteTestFile(dir / "documents/index/master.json", processor::IndexJson(refs));
    server.reset();
    proc = OpenProcessor(dir / "documents");
    server = std::make_unique<api::Server>(proc.get());
  }

  struct Answer {
    int status = 0;
    std::string body;
    json::value json;  // null unless the answer is JSON
  };

  Answer Ask(const std::string& query, const std::string& method = "GET",
             const std::string& path = "/find") {
    api::Request req;
    req.method = method;
    req.path = path;
    req.rawQuery = query;
    req.target = path + "?" + query;
    req.headers.Add("Host", "localhost:9900");
    const api::Response resp = server->ServeHTTP(req);
    const std::string body = resp.body + resp.pieces.Join();
    Answer answer{resp.status, body, nullptr};
    if (resp.status == 200) {
      boost::system::error_code ec;
      answer.json = json::parse(body, ec);
      EXPECT_FALSE(ec) << body;
    }
    return answer;
  }

  // The IDs of the page, in order; a failure for an answer that is not 200.
  std::vector<std::string> Ids(const std::string& query) {
    const Answer answer = Ask(query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> ids;
    if (answer.status != 200) return ids;
    for (const json::value& doc : answer.json.at("docs").as_array()) {
      ids.emplace_back(doc.at("id").as_string());
    }
    return ids;
  }

  std::set<std::string> IdSet(const std::string& query) {
    const std::vector<std::string> ids = Ids(query);
    return {ids.begin(), ids.end()};
  }

  LogCapture logs;
  TempDir dir;
  std::unique_ptr<processor::Processor> proc;
  std::unique_ptr<api::Server> server;
};

// Six documents, each with one kind of text to fold.
class FindRulesTest : public FindTest {
 protected:
  void SetUp() override {
    Document a = Doc('a');  // German, with ß and an umlaut in the vendor
    a.Category = "invoice";
    a.Vendor = "Stadtwerke München";
    a.Summary = "Water bill for March";
    a.FullText = "Rechnung Nr. 4711\nWasser und\nAbwasser\nGartenstraße 12, München\nSumme 82,62 €";
    a.Filename = "stadtwerke-2025-03.pdf";
    a.Amount = "€ 82,62";
    a.Date = "10.03.2025";
    a.IsExpense = true;
    a.ProcessedAt = At("2025-03-12T09:00:00Z");

    Document b = Doc('b');  // accents, capitals, STRASSE for ß
    b.Category = "receipt";
    b.Vendor = "Café Central";
    b.Summary = "Two coffees and a cake";
    b.FullText = "CAFÉ CENTRAL\nMelange 2x 4,80\nSTRASSE DES CAFÉS 5\nTotal 12,50 EUR";
    b.Filename = "IMG_0012.jpg";
    b.Amount = "12,50 EUR";
    b.Date = "2025-01-31";
    b.IsExpense = true;
    b.ProcessedAt = At("2025-02-01T10:00:00Z");

    Document c = Doc('c');  // letters with strokes; unsearched fields with words in them
    c.Category = "correspondence";
    c.Summary = "Letter from Søren in Łódź";
    c.FullText =
        "Dear Đorđe,\nthank   you for the visit;\nwe met at the café.\nKind regards, Søren";
    c.Filename = "letter.png";
    c.Amount = "987.65";
    c.Date = "March 10, 2025";
    c.ProcessedAt = At("2025-03-11T08:00:00Z");

    Document d = Doc('d');  // ligatures and full-width letters; a date that is not read
    d.Category = "receipt";
    d.Vendor = "ＩＫＥＡ";
    d.Summary = "Shelf";
    d.FullText = "ﬁnal notice: oﬃce shelf\nＩＫＥＡ ２０２５";
    d.Filename = "scan 7.pdf";
    d.Amount = "$12.50";
    d.Date = "03/04/25";  // a two-digit year
    d.IsExpense = true;
    d.ProcessedAt = At("2025-04-05T12:00:00Z");

    Document e = Doc('e');  // words in the file name only; an amount that is not read
    e.Category = "receipt";
    e.Vendor = "Hammer & Co";
    e.Summary = "Nails and screws";
    e.FullText = "HAMMER & CO\nNails 3,20\nScrews 2,10";
    e.Filename = "hardware-store.pdf";
    e.Amount = "about 5 EUR";
    e.IsExpense = true;
    e.ProcessedAt = At("2024-11-12T15:00:00Z");

    Document f = Doc('f');  // Cyrillic capitals
    f.Category = "bill";
    f.Summary = "КВИТАНЦИЯ об оплате";
    f.FullText = "Квитанция\nИтого 1 320,00 ₽";
    f.Filename = "kvit.pdf";
    f.Amount = "1 320,00 ₽";
    f.Date = "10 марта 2025";
    f.IsExpense = true;
    f.ProcessedAt = At("2025-03-15T10:00:00Z");

    Load({a, b, c, d, e, f});
  }
};

TEST_F(FindRulesTest, MatchesWordsPhrasesAndExclusionsAfterFolding) {
  const std::string a = Id('a'), b = Id('b'), c = Id('c'), d = Id('d'), e = Id('e'), f = Id('f');
  struct Case {
    const char* query;  // the q parameter, escaped
    std::set<std::string> ids;
  } cases[] = {
      // Words, in any order and in any of the searched fields.
      {"munchen", {a}},
      {"M%C3%BCnchen+Rechnung", {a}},  // vendor and full text
      {"bill+water", {a}},
      {"water+bill", {a}},
      {"rech", {a}},  // part of a word
      {"central", {b}},
      {"correspondence", {c}},  // the category
      {"hardware-store", {e}},  // the file name
      {"hardware", {e}},
      {"store", {e}},                  // in every stored path, but those are not searched
      {"", {a, b, c, d, e, f}},        // no term: every document
      {"%C2%B4", {a, b, c, d, e, f}},  // a term that folds to nothing
      {"nothing+munchen", {}},         // every word must occur
      // Full case folding.
      {"gartenstrasse", {a}},
      {"GARTENSTRASSE", {a}},
      {"stra%C3%9Fe", {a, b}},  // straße: Gartenstraße, STRASSE
      // Accents and other marks.
      {"cafe", {b, c}},
      {"CAF%C3%89S", {b}},
      {"abwasser", {a}},
      // Letters with strokes.
      {"soren+lodz", {c}},
      {"dorde", {c}},
      {"S%C3%98REN", {c}},
      // Compatibility forms.
      {"final", {d}},
      {"office", {d}},
      {"ikea", {d}},
      {"2025", {a, d}},  // a's file name, d's full-width digits
      // Other scripts.
      {"%D0%BA%D0%B2%D0%B8%D1%82%D0%B0%D0%BD%D1%86%D0%B8%D1%8F", {f}},  // квитанция
      {"%D0%98%D0%A2%D0%9E%D0%93%D0%9E", {f}},                          // ИТОГО
      // Phrases: as written, white space runs as one, within one field.
      {"%22water+bill%22", {a}},
      {"%22bill+water%22", {}},
      {"%22wasser+und+abwasser%22", {a}},  // across line breaks
      {"%22thank+you%22", {c}},            // several spaces in the text
      {"%22thank+++you+for%22", {c}},      // several in the phrase
      {"%22gartenstrasse+12%22", {a}},
      {"%22strasse+des+cafes%22", {b}},
      {"%22ikea+2025%22", {d}},
      {"%22march+rechnung%22", {}},  // the end of the summary, the start of the full text
      {"%22unclosed+phrase", {}},
      // Exclusions.
      {"receipt+-cafe", {d, e}},
      {"-munchen", {b, c, d, e, f}},
      {"receipt+-%2212%2C50+eur%22", {d, e}},
      // Fields that are not searched: amount, date, ID, hash, paths, time.
      {"987.65", {}},
      {"%22march+10%2C+2025%22", {}},
      {"aaaaaaaaaaaa", {}},
      {"0000000000", {}},
      {"pathword", {}},
      {"2025-03-11", {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    EXPECT_EQ(IdSet(std::string("q=") + test.query), test.ids);
  }
}

TEST_F(FindRulesTest, Filters) {
  const std::string a = Id('a'), b = Id('b'), c = Id('c'), d = Id('d'), e = Id('e'), f = Id('f');
  struct Case {
    const char* query;
    std::set<std::string> ids;
  } cases[] = {
      {"category=receipt", {b, d, e}},
      {"category=Receipt", {}},  // exactly as listed
      {"category=", {a, b, c, d, e, f}},
      {"vendor=stadtwerke+munchen", {a}},
      {"vendor=+STADTWERKE++M%C3%9CNCHEN+", {a}},
      {"vendor=stadtwerke", {a}},  // one of its words
      {"vendor=stadt", {}},        // whole words only
      {"vendor=cafe+central", {b}},
      {"vendor=central+caf%C3%A9", {b}},  // in any order
      {"vendor=hammer+%26", {e}},         // punctuation is no word
      {"vendor=co", {e}},
      {"vendor_is=Stadtwerke+M%C3%BCnchen", {a}},
      {"vendor_is=stadtwerke+m%C3%BCnchen", {}},  // exactly as written
      {"vendor_is=Stadtwerke", {}},
      {"vendor=ikea", {d}},
      {"expense=true", {a, b, d, e, f}},
      {"expense=false", {c}},
      {"from=2025-03-10", {a, c}},  // d, e and f have no readable date
      {"to=2025-01-31", {b}},
      {"from=2025-01-31&to=2025-03-10", {a, b, c}},
      {"from=2025-03-11", {}},
      {"from=2025-03-10&to=2025-03-10", {a, c}},
      {"q=receipt&expense=true&from=2025-01-01", {b}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    EXPECT_EQ(IdSet(test.query), test.ids);
  }
}

TEST_F(FindRulesTest, Orders) {
  const std::string a = Id('a'), b = Id('b'), c = Id('c'), d = Id('d'), e = Id('e'), f = Id('f');
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      // Newest document date first, then newest processed; undated last.
      {"", {a, c, b, d, f, e}},
      {"sort=date&order=desc", {a, c, b, d, f, e}},
      {"sort=date&order=asc", {b, c, a, e, f, d}},
      {"sort=processed", {d, f, a, c, b, e}},
      {"sort=processed&order=asc", {e, b, c, a, f, d}},
      // By currency (EUR, RUB, USD), the amounts within each; then c's
      // amount, a number without a currency; e's cannot be read.
      {"sort=amount", {a, b, f, d, c, e}},
      {"sort=amount&order=asc", {b, a, f, d, c, e}},
      // The vendor above the full text; ties by date.
      {"q=cafe&sort=relevance", {b, c}},
      {"q=cafe", {c, b}},
      {"q=stra%C3%9Fe&sort=relevance", {a, b}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    EXPECT_EQ(Ids(test.query), test.ids);
  }
}

TEST_F(FindRulesTest, TotalsOfExpensesAndCountsOfCategories) {
  struct Case {
    const char* query;
    size_t count;
    std::string expenses;    // the "expenses" member as JSON
    std::string categories;  // the "categories" member as JSON
  } cases[] = {
      {"", 6,
       R"({"count":5,"totals":[{"currency":"EUR","total":95.12,"count":2},)"
       R"({"currency":"RUB","total":1320,"count":1},{"currency":"USD","total":12.5,"count":1}],)"
       R"("unreadable":1})",
       R"([{"category":"bill","count":1},{"category":"correspondence","count":1},)"
       R"({"category":"invoice","count":1},{"category":"receipt","count":3}])"},
      // The categories count what matches all but the category filter.
      {"category=receipt", 3,
       R"({"count":3,"totals":[{"currency":"EUR","total":12.5,"count":1},)"
       R"({"currency":"USD","total":12.5,"count":1}],"unreadable":1})",
       R"([{"category":"bill","count":1},{"category":"correspondence","count":1},)"
       R"({"category":"invoice","count":1},{"category":"receipt","count":3}])"},
      {"expense=false", 1, R"({"count":0,"totals":[],"unreadable":0})",
       R"([{"category":"correspondence","count":1}])"},
      {"q=nothing", 0, R"({"count":0,"totals":[],"unreadable":0})", "[]"},
      // Totals count every match, not only the page.
      {"limit=1", 6,
       R"({"count":5,"totals":[{"currency":"EUR","total":95.12,"count":2},)"
       R"({"currency":"RUB","total":1320,"count":1},{"currency":"USD","total":12.5,"count":1}],)"
       R"("unreadable":1})",
       R"([{"category":"bill","count":1},{"category":"correspondence","count":1},)"
       R"({"category":"invoice","count":1},{"category":"receipt","count":3}])"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    const Answer answer = Ask(test.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json.at("count").as_int64(), static_cast<int64_t>(test.count));
    EXPECT_EQ(answer.json.at("expenses"), json::parse(test.expenses));
    EXPECT_EQ(answer.json.at("categories"), json::parse(test.categories));
  }
}

TEST_F(FindRulesTest, AnswerHoldsSnippetsAndDatesInsteadOfWholeTexts) {
  const Answer answer = Ask("q=abwasser");
  ASSERT_EQ(answer.status, 200);
  const json::object& doc = answer.json.at("docs").at(0).as_object();
  EXPECT_FALSE(doc.contains("full_text"));
  EXPECT_EQ(doc.at("snippet"),
            "Rechnung Nr. 4711 Wasser und Abwasser Gartenstraße 12, München Summe 82,62 €");
  EXPECT_EQ(doc.at("document_date"), "2025-03-10");
  EXPECT_EQ(doc.at("currency"), "EUR");     // of the amount as read
  EXPECT_EQ(doc.at("date"), "10.03.2025");  // as the analysis wrote it
  EXPECT_EQ(doc.at("vendor"), "Stadtwerke München");
  EXPECT_EQ(answer.json.at("offset"), 0);
  EXPECT_EQ(answer.json.at("limit"), 50);

  const Answer full = Ask("q=ikea&full=1");
  ASSERT_EQ(full.status, 200);
  const json::object& whole = full.json.at("docs").at(0).as_object();
  EXPECT_EQ(whole.at("full_text"), "ﬁnal notice: oﬃce shelf\nＩＫＥＡ ２０２５");
  EXPECT_FALSE(whole.contains("document_date"));  // 03/04/25 is not read
  EXPECT_EQ(whole.at("currency"), "USD");
  EXPECT_EQ(whole.at("date"), "03/04/25");
  EXPECT_EQ(whole.at("snippet"), "ﬁnal notice: oﬃce shelf ＩＫＥＡ ２０２５");
}

TEST_F(FindTest, SnippetIsAroundTheFirstHitInWholeCharacters) {
  Document ascii = Doc('a');
  Document wide = Doc('b');
  for (int i = 0; i < 40; ++i) {
    ascii.FullText += "filler word " + std::to_string(i) + "\n";
    wide.FullText += "Größe Überweisung Ωμέγα ";
  }
  ascii.FullText += "the NEEDLE is here";
  wide.FullText += "und die NADEL hier";
  for (int i = 0; i < 40; ++i) {
    ascii.FullText += " and more text";
    wide.FullText += " ünd mehr Text";
  }
  Load({ascii, wide});
  struct Case {
    const char* query;
    std::string contains;
  } cases[] = {
      {"q=needle", "the NEEDLE is here"},
      {"q=nadel", "und die NADEL hier"},
      {"q=%22die+nadel%22", "und die NADEL hier"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    const Answer answer = Ask(test.query);
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.json.at("docs").as_array().size(), 1u);
    const std::string snippet(answer.json.at("docs").at(0).at("snippet").as_string());
    EXPECT_NE(snippet.find(test.contains), std::string::npos) << snippet;
    EXPECT_TRUE(snippet.starts_with("…")) << snippet;
    EXPECT_TRUE(snippet.ends_with("…")) << snippet;
    EXPECT_TRUE(IsValidUtf8(snippet)) << snippet;
    EXPECT_LE(snippet.size(), 200u + 2 * std::string_view("…").size());
    EXPECT_EQ(snippet.find('\n'), std::string::npos);
  }
  // Without a term, from the beginning.
  const Answer all = Ask("sort=processed");
  ASSERT_EQ(all.status, 200);
  const std::string first(all.json.at("docs").at(0).at("snippet").as_string());
  EXPECT_TRUE(first.starts_with("filler word 0 filler word 1")) << first;
  EXPECT_TRUE(first.ends_with("…")) << first;
}

TEST_F(FindRulesTest, RefusesBadParameters) {
  struct Case {
    const char* query;
    std::string message;
  } cases[] = {
      {"sort=size", "Parameter 'sort' must be date, processed, amount or relevance, not \"size\""},
      {"order=up", "Parameter 'order' must be asc or desc, not \"up\""},
      {"limit=501", "Parameter 'limit' must be a whole number from 0 to 500, not \"501\""},
      {"limit=-1", "Parameter 'limit' must be a whole number from 0 to 500, not \"-1\""},
      {"limit=1.5", "Parameter 'limit' must be a whole number from 0 to 500, not \"1.5\""},
      {"limit=ten", "Parameter 'limit' must be a whole number from 0 to 500, not \"ten\""},
      {"offset=-3", "Parameter 'offset' must be a whole number from 0 to 1000000000, not \"-3\""},
      {"offset=1e3", "Parameter 'offset' must be a whole number from 0 to 1000000000, not \"1e3\""},
      {"from=2025-13-01", "Parameter 'from' must be a date written YYYY-MM-DD, not \"2025-13-01\""},
      {"from=10.03.2025", "Parameter 'from' must be a date written YYYY-MM-DD, not \"10.03.2025\""},
      {"to=2025-02-30", "Parameter 'to' must be a date written YYYY-MM-DD, not \"2025-02-30\""},
      {"to=2025-3-1", "Parameter 'to' must be a date written YYYY-MM-DD, not \"2025-3-1\""},
      {"from=2025-03-02&to=2025-03-01", "Parameter 'from' must not be after 'to'"},
      {"expense=yes", "Parameter 'expense' must be true or false, not \"yes\""},
      {"analysis=ok", "Parameter 'analysis' must be failed, not \"ok\""},
      {"analysis=Failed", "Parameter 'analysis' must be failed, not \"Failed\""},
      {"full=2", "Parameter 'full' must be 1 or 0, not \"2\""},
      {"q=%zz", "Bad query string: invalid URL escape \"%zz\""},
      {"q=a;b", "Bad query string: invalid semicolon separator in query"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    const Answer answer = Ask(test.query);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, test.message + "\n");
  }
  EXPECT_EQ(Ask("", "POST").status, 405);
  // The first of a repeated parameter counts; unknown ones are ignored.
  EXPECT_EQ(Ids("sort=processed&sort=bad&doc=x"), Ids("sort=processed"));
}

// The limits of what a search may ask for, on /find and /search alike where
// they apply: at each limit the query is served, one past it is refused with
// the limit named. Repeating a word and writing a long phrase are the cheap
// ways to make a query costly.
TEST_F(FindRulesTest, RefusesQueriesBeyondTheLimits) {
  auto words = [](size_t n) {
    std::string q;
    for (size_t i = 0; i < n; ++i) q += (i > 0 ? "+" : "") + std::string("cafe");
    return q;
  };
  const std::string kTooMany = "Query parameter 'q' holds more than 64 terms";
  const std::string kTooLongPhrase = "Query parameter 'q' holds a phrase longer than 256 bytes";
  const std::string kTooLong = "Query parameter 'q' is longer than 4096 bytes";
  struct Case {
    std::string path, q;
    int status;
    std::string message;  // for a refusal
  } cases[] = {
      {"/find", words(64), 200, ""},
      {"/find", words(65), 400, kTooMany},
      {"/find", words(32) + "+-" + words(33), 400, kTooMany},  // exclusions count too
      {"/find", "%22" + std::string(256, 'x') + "%22", 200, ""},
      {"/find", "-%22" + std::string(257, 'x') + "%22", 400, kTooLongPhrase},
      {"/find", "%22" + std::string(257, 'x'), 400, kTooLongPhrase},  // a phrase left open
      // Only a phrase is bounded by 256 bytes; a word only by the query.
      {"/find", std::string(4096, 'x'), 200, ""},
      {"/find", std::string(4097, 'x'), 414, kTooLong},
      // The limit is on the decoded text: 4,096 bytes written as escapes pass.
      {"/find",
       [] {
         std::string q;
         for (int i = 0; i < 2048; ++i) q += "%C3%A9";
         return q;
       }(),
       200, ""},
      {"/find", std::string(4096, '+') + "x", 414, kTooLong},
      {"/search", std::string(4096, 'x'), 200, ""},
      {"/search", words(65), 200, ""},  // one text, not terms
      {"/search", std::string(4097, 'x'), 414, kTooLong},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path + " " + test.q.substr(0, 80));
    api::Request req;
    req.method = "GET";
    req.path = test.path;
    req.rawQuery = "q=" + test.q;
    req.target = test.path + "?" + req.rawQuery;
    req.headers.Add("Host", "localhost:9900");
    const api::Response resp = server->ServeHTTP(req);
    EXPECT_EQ(resp.status, test.status) << resp.body;
    if (test.status != 200) {
      EXPECT_EQ(resp.body, test.message + "\n");
    }
  }
}

// Five documents with tags, notes and vendors written several ways, one
// whose analysis failed.
class FindOrganisedTest : public FindTest {
 protected:
  void SetUp() override {
    Document p = Doc('p');
    p.Vendor = "Zurich Versicherung";
    p.Tags = {"Insurance", "Tax 2025"};
    p.Note = "Kündigung bis 30. Juni";
    p.Summary = "Car insurance";
    p.FullText = "Police 4711";
    p.Amount = "1.234,56 EUR";
    p.IsExpense = true;

    Document q = Doc('q');
    q.Vendor = "Taxi Zürich";
    q.Tags = {"tax 2025"};
    q.FullText = "Fahrt zum Flughafen";
    q.Amount = "¥1,320";
    q.IsExpense = true;

    Document r = Doc('r');
    r.Vendor = "Zurich Versicherung";
    r.Tags = {"Insurance"};
    r.Category = "other";
    r.Summary = "Failed to parse document";
    r.FullText = "not a result";

    Document s = Doc('s');
    s.Vendor = "Zürichsee Schifffahrt";
    s.FullText = "Die Kündigung des Abos";

    Document t = Doc('t');
    t.Vendor = "ZURICH VERSICHERUNG";
    t.Category = "other";
    t.Summary = "Policy summary";

    Load({p, q, r, s, t});
  }
};

TEST_F(FindOrganisedTest, FiltersByTagsVendorsAndFailedAnalyses) {
  const std::string p = Id('p'), q = Id('q'), r = Id('r'), s = Id('s'), t = Id('t');
  struct Case {
    const char* query;
    std::set<std::string> ids;
  } cases[] = {
      {"tag=insurance", {p, r}},
      {"tag=TAX++2025", {p, q}},  // folded, as typed by either
      {"tag=Insurance&tag=tax%202025", {p}},
      {"-tag=insurance", {q, s, t}},
      {"tag=insurance&-tag=Tax+2025", {r}},
      {"-tag=insurance&-tag=tax+2025", {s, t}},
      {"tag=tax", {}},  // the whole tag
      {"tag=", {p, q, r, s, t}},
      {"vendor=zurich", {p, q, r, t}},  // not Zürichsee: another word
      {"vendor=Z%C3%BCrich+versicherung", {p, r, t}},
      {"vendor=versicherung+zurich", {p, r, t}},
      {"vendor=zur", {}},
      {"vendor_is=Zurich+Versicherung", {p, r}},
      {"vendor_is=ZURICH+VERSICHERUNG", {t}},
      {"analysis=failed", {r}},
      {"analysis=failed&tag=tax+2025", {}},
      {"q=kundigung", {p, s}},  // a note is searched
      {"q=juni", {p}},
      {"q=kundigung&tag=insurance", {p}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    EXPECT_EQ(IdSet(test.query), test.ids);
  }
}

TEST_F(FindOrganisedTest, CountsPerTagAndPerVendorAndTheSnippetOfANote) {
  struct Case {
    const char* query;
    std::string tags, vendors;  // the members as JSON
  } cases[] = {
      // A tag is shown as most of its documents carry it, the first in byte
      // order among equally many; a vendor as written.
      {"", R"([{"tag":"Insurance","count":2},{"tag":"Tax 2025","count":2}])",
       R"([{"vendor":"Zurich Versicherung","count":2},{"vendor":"Taxi Zürich","count":1},)"
       R"({"vendor":"ZURICH VERSICHERUNG","count":1},)"
       R"({"vendor":"Zürichsee Schifffahrt","count":1}])"},
      {"tag=insurance", R"([{"tag":"Insurance","count":2},{"tag":"Tax 2025","count":1}])",
       R"([{"vendor":"Zurich Versicherung","count":2}])"},
      {"-tag=insurance&-tag=tax+2025", "[]",
       R"([{"vendor":"ZURICH VERSICHERUNG","count":1},)"
       R"({"vendor":"Zürichsee Schifffahrt","count":1}])"},
      {"vendor=taxi", R"([{"tag":"tax 2025","count":1}])",
       R"([{"vendor":"Taxi Zürich","count":1}])"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    const Answer answer = Ask(test.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json.at("tags"), json::parse(test.tags));
    EXPECT_EQ(answer.json.at("vendors"), json::parse(test.vendors));
  }

  const Answer found = Ask("q=kundigung&sort=processed");
  ASSERT_EQ(found.status, 200) << found.body;
  std::map<std::string, json::object> byId;
  for (const json::value& doc : found.json.at("docs").as_array()) {
    byId[std::string(doc.at("id").as_string())] = doc.as_object();
  }
  ASSERT_EQ(byId.size(), 2u);
  EXPECT_EQ(byId[Id('p')].at("snippet"), "Kündigung bis 30. Juni");
  EXPECT_EQ(byId[Id('p')].at("snippet_from"), "note");
  EXPECT_EQ(byId[Id('p')].at("note"), "Kündigung bis 30. Juni");
  EXPECT_EQ(byId[Id('p')].at("tags"), json::parse(R"(["Insurance","Tax 2025"])"));
  EXPECT_EQ(byId[Id('s')].at("snippet"), "Die Kündigung des Abos");
  EXPECT_FALSE(byId[Id('s')].contains("snippet_from"));
  EXPECT_FALSE(byId[Id('s')].contains("tags"));
  EXPECT_FALSE(byId[Id('s')].contains("currency"));  // no amount
}

TEST_F(FindOrganisedTest, TagsAndVendorSuggestions) {
  const Answer tags = Ask("", "GET", "/tags");
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(tags.json, json::parse(R"({"count":2,"tags":[{"tag":"Insurance","count":2},)"
                                   R"({"tag":"Tax 2025","count":2}]})"));

  struct Case {
    const char* query;
    std::string vendors;  // the member as JSON
  } cases[] = {
      {"prefix=zur",
       R"([{"vendor":"Zurich Versicherung","count":2},{"vendor":"Taxi Zürich","count":1},)"
       R"({"vendor":"ZURICH VERSICHERUNG","count":1},{"vendor":"Zürichsee Schifffahrt","count":1}])"},
      {"prefix=Z%C3%BCrich+",  // a whole word
       R"([{"vendor":"Zurich Versicherung","count":2},{"vendor":"Taxi Zürich","count":1},)"
       R"({"vendor":"ZURICH VERSICHERUNG","count":1}])"},
      {"prefix=zurich+v",
       R"([{"vendor":"Zurich Versicherung","count":2},{"vendor":"ZURICH VERSICHERUNG","count":1}])"},
      {"prefix=SCHIFF", R"([{"vendor":"Zürichsee Schifffahrt","count":1}])"},
      {"prefix=xyz", "[]"},
      {"prefix=zur&limit=1", R"([{"vendor":"Zurich Versicherung","count":2}])"},
      {"limit=2",
       R"([{"vendor":"Zurich Versicherung","count":2},{"vendor":"Taxi Zürich","count":1}])"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    const Answer answer = Ask(test.query, "GET", "/vendors");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json.at("vendors"), json::parse(test.vendors));
  }
  struct Refusal {
    const char* query;
    std::string message;
  } refusals[] = {
      {"limit=0", "Parameter 'limit' must be a whole number from 1 to 100, not \"0\""},
      {"limit=101", "Parameter 'limit' must be a whole number from 1 to 100, not \"101\""},
      {"limit=ten", "Parameter 'limit' must be a whole number from 1 to 100, not \"ten\""},
      {"prefix=%zz", "Bad query string: invalid URL escape \"%zz\""},
  };
  for (const Refusal& test : refusals) {
    SCOPED_TRACE(test.query);
    const Answer answer = Ask(test.query, "GET", "/vendors");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, test.message + "\n");
  }
  EXPECT_EQ(Ask("", "POST", "/tags").status, 405);
  EXPECT_EQ(Ask("", "DELETE", "/vendors").status, 405);
}

// Many documents that tie on every key but their ID: each order is total,
// so pages taken one after another hold each document exactly once.
TEST_F(FindTest, PagesHoldEachDocumentOnce) {
  std::vector<Document> docs;
  std::mt19937 rng(5);
  const char* dates[] = {"2025-03-10", "10.03.2025", "", "2024-12-24", "garbage"};
  const char* amounts[] = {"12,50 EUR", "$3", "", "12.50 EUR", "unclear"};
  for (int i = 0; i < 130; ++i) {
    Document d = Doc('a');
    d.ID = std::to_string(100000000000 + (i * 7919) % 1000);
    d.Hash = d.ID + std::string(52, '0');
    d.Summary = i % 3 ? "invoice" : "invoice invoice";
    d.Date = dates[rng() % 5];
    d.Amount = amounts[rng() % 5];
    d.ProcessedAt = At(i % 2 ? "2025-03-04T17:05:09Z" : "2025-03-04T17:05:09.5Z");
    docs.push_back(d);
  }
  Load(docs);
  for (const char* order : {"", "sort=date&order=asc", "sort=processed", "sort=processed&order=asc",
                            "sort=amount", "sort=amount&order=asc", "q=invoice&sort=relevance",
                            "q=invoice&sort=relevance&order=asc"}) {
    SCOPED_TRACE(order);
    const std::string query = std::string(order) + "&limit=500";
    const std::vector<std::string> whole = Ids(query);
    ASSERT_EQ(whole.size(), docs.size());
    std::vector<std::string> paged;
    for (size_t offset = 0; offset < docs.size() + 7; offset += 7) {
      const Answer page = Ask(std::string(order) + "&limit=7&offset=" + std::to_string(offset));
      ASSERT_EQ(page.status, 200);
      EXPECT_EQ(page.json.at("count").as_int64(), static_cast<int64_t>(docs.size()));
      const json::array& items = page.json.at("docs").as_array();
      EXPECT_EQ(items.size(), std::min<size_t>(7, docs.size() - std::min(offset, docs.size())));
      for (const json::value& item : items) paged.emplace_back(item.at("id").as_string());
    }
    EXPECT_EQ(paged, whole);
    EXPECT_EQ(std::set(paged.begin(), paged.end()).size(), paged.size());
  }
  const Answer counted = Ask("limit=0");
  ASSERT_EQ(counted.status, 200);
  EXPECT_TRUE(counted.json.at("docs").as_array().empty());
  EXPECT_EQ(counted.json.at("count").as_int64(), static_cast<int64_t>(docs.size()));
}

// A document that enters the catalogue again under its ID is found by its
// new text only.
TEST(FindCatalogueTest, ReplacedDocumentIsFoundByItsNewText) {
  LogCapture logs;
  TempDir dir;
  processor::Catalogue catalogue(dir / "index/master.json");
  Document d = Doc('a');
  d.FullText = "Müller";
  ASSERT_TRUE(catalogue.Commit(std::make_shared<const Document>(d)));
  d.FullText = "Schröder";
  ASSERT_TRUE(catalogue.Commit(std::make_shared<const Document>(d)));
  auto found = [&](const char* q) {
    processor::FindRequest request;
    request.terms = processor::ParseSearchTerms(q);
    return catalogue.Find(request).count;
  };
  EXPECT_EQ(found("muller"), 0u);
  EXPECT_EQ(found("schroder"), 1u);
}

// Finding goes on while documents are committed: each answer counts the
// documents of one moment, and a committed document is found at once.
TEST(FindCatalogueTest, FindsWhileDocumentsAreCommitted) {
  LogCapture logs;
  TempDir dir;
  processor::Catalogue catalogue(dir / "index/master.json");
  processor::FindRequest request;
  request.terms = processor::ParseSearchTerms("zahlerstand");
  std::atomic<bool> done = false;
  std::vector<std::thread> finders;
  std::atomic<size_t> finds = 0;
  for (int t = 0; t < 3; ++t) {
    finders.emplace_back([&] {
      size_t last = 0;
      while (!done) {
        const size_t count = catalogue.Find(request).count;
        EXPECT_GE(count, last);  // documents are only added
        last = count;
        ++finds;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    Document d = Doc('a');
    d.ID = std::to_string(100000000000 + i);
    d.Hash = d.ID + std::string(52, '0');
    d.FullText = "Zählerstand " + std::to_string(i);
    ASSERT_TRUE(catalogue.Commit(std::make_shared<const Document>(d)));
    EXPECT_EQ(catalogue.Find(request).count, static_cast<size_t>(i + 1));
  }
  done = true;
  for (std::thread& t : finders) t.join();
  EXPECT_GT(finds.load(), 0u);
}

// The route through a real listener: JSON for a search, text for a refusal.
TEST(FindServedTest, AnswersOverHttp) {
  LogCapture logs;
  TempDir dir;
  Document d = Doc('a');
  d.Summary = "Café";
  WriteTestFile(dir / "index/master.json",
                processor::IndexJson({std::make_shared<const Document>(d)}));
  ServedProcessor served(dir.path());
  const auto ok =
      Exchange(served.server->port(), "GET /find?q=cafe HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(ok->Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(ok->body).at("count"), 1);
  const auto bad =
      Exchange(served.server->port(), "GET /find?limit=600 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->statusLine, "HTTP/1.1 400 Bad Request");
}

// ---------------------------------------------------------------------------
// Against a plain scan.

// The pieces the generated documents and queries are made of: words in
// several cases and with and without their marks, ligatures, full-width
// letters, other scripts, and the white space between them.
const std::vector<std::string> kPieces = {
    "invoice", "INVOICE", "Invoice", "Straße", "STRASSE",  "strasse", "Müller",         "MULLER",
    "müller",  "Café",    "cafe",    "CAFÉ",   "café",     "e\u0301", "Søren",          "soren",
    "Łódź",    "lodz",    "ﬁle",     "file",   "ＩＫＥＡ", "ikea",    "КВИТАНЦИЯ",      "квитанция",
    "Σοφία",   "σοφια",   "ß",       "ss",     "München",  "munchen", "hardware-store", "water",
    "bill",    "12,50",   "€",       "$12.50", "ǅ",        "x",
};
const std::vector<std::string> kSpaces = {" ", " ", " ", "\n", "\t", "  ", "\u00a0", " \n "};

TEST_F(FindTest, FindsWhatAPlainScanOfFoldedTextFinds) {
  std::mt19937 rng(17);
  auto text = [&](size_t most) {
    std::string t;
    for (size_t n = rng() % (most + 1); n > 0; --n) {
      if (!t.empty()) t += kSpaces[rng() % kSpaces.size()];
      t += kPieces[rng() % kPieces.size()];
      if (rng() % 6 == 0) t += kPieces[rng() % kPieces.size()];  // two pieces as one word
    }
    return t;
  };
  std::vector<Document> docs;
  for (int i = 0; i < 400; ++i) {
    Document d = Doc('a');
    d.ID = std::to_string(100000000000 + i);
    d.Hash = d.ID + std::string(52, '0');
    d.Summary = text(5), d.FullText = text(60), d.Category = text(1), d.Vendor = text(2);
    d.Filename = text(2), d.Amount = text(1), d.Date = text(1);
    docs.push_back(d);
  }
  Load(docs);

  // Queries: pieces, pieces of fields cut anywhere, phrases taken from the
  // fields, and exclusions.
  std::vector<std::vector<processor::SearchTerm>> queries;
  for (const std::string& piece : kPieces) queries.push_back({{piece}});
  for (int i = 0; i < 300; ++i) {
    const Document& d = docs[rng() % docs.size()];
    const std::string& field = i % 3 == 0 ? d.Summary : d.FullText;
    std::vector<processor::SearchTerm> terms;
    if (!field.empty()) {
      const size_t start = rng() % field.size();
      const std::string cut = field.substr(start, 1 + rng() % 24);
      std::string word = cut.substr(0, cut.find_first_of(" \n\t"));
      if (i % 4 == 0) {
        terms.push_back({cut, true});
      } else if (!word.empty()) {
        terms.push_back({word});
      }
    }
    terms.push_back({kPieces[rng() % kPieces.size()], false, i % 5 == 0});
    if (i % 7 == 0) terms.push_back({kPieces[rng() % kPieces.size()], rng() % 2 == 0, true});
    queries.push_back(terms);
  }

  auto escape = [](std::string_view raw) {
    std::string out;
    for (unsigned char c : raw) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
    return out;
  };
  auto folded = [](const std::string& term) {
    std::string f = FoldText(term);
    const size_t begin = f.find_first_not_of(' ');
    return begin == std::string::npos ? "" : f.substr(begin, f.find_last_not_of(' ') + 1 - begin);
  };
  for (const auto& terms : queries) {
    std::string q;
    for (const processor::SearchTerm& t : terms) {
      if (!q.empty()) q += " ";
      q += (t.excluded ? "-" : "") + (t.phrase ? "\"" + t.text + "\"" : t.text);
    }
    SCOPED_TRACE(::testing::PrintToString(q));
    // The terms as the query's own parser reads them back.
    const std::vector<processor::SearchTerm> parsed = processor::ParseSearchTerms(q);
    std::set<std::string> expected;
    for (const Document& d : docs) {
      bool match = true;
      for (const processor::SearchTerm& t : parsed) {
        const std::string needle = folded(t.text);
        if (needle.empty()) continue;
        bool holds = false;
        for (const std::string* field :
             {&d.Summary, &d.FullText, &d.Category, &d.Vendor, &d.Filename}) {
          holds = holds || FoldText(*field).find(needle) != std::string::npos;
        }
        match = match && holds != t.excluded;
      }
      if (match) expected.insert(d.ID);
    }
    const Answer answer = Ask("limit=500&q=" + escape(q));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json.at("count").as_int64(), static_cast<int64_t>(expected.size()));
    std::set<std::string> found;
    for (const json::value& doc : answer.json.at("docs").as_array()) {
      found.emplace(doc.at("id").as_string());
    }
    EXPECT_EQ(found, expected);

    // Ranked by relevance: the weighted occurrences in the folded fields,
    // five at most per field, then the date and the ID.
    constexpr int kWeights[] = {4, 8, 4, 2, 1};
    std::vector<std::tuple<int, bool, long, std::string>> ranked;
    for (const Document& d : docs) {
      if (!expected.contains(d.ID)) continue;
      int score = 0;
      const std::string* fields[] = {&d.Summary, &d.Vendor, &d.Category, &d.Filename, &d.FullText};
      for (const processor::SearchTerm& t : parsed) {
        const std::string needle = folded(t.text);
        if (t.excluded || needle.empty()) continue;
        for (size_t f = 0; f < std::size(fields); ++f) {
          const std::string haystack = FoldText(*fields[f]);
          int count = 0;
          for (size_t at = haystack.find(needle); at != std::string::npos && count < 5;
               at = haystack.find(needle, at + 1)) {
            ++count;
          }
          score += kWeights[f] * count;
        }
      }
      const auto date = processor::ReadDocumentDate(d.Date, processor::DateOrder::kDayMonthYear);
      ranked.emplace_back(
          -score, !date, date ? -std::chrono::sys_days(*date).time_since_epoch().count() : 0, d.ID);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> order;
    for (const auto& r : ranked) order.push_back(std::get<3>(r));
    EXPECT_EQ(Ids("sort=relevance&limit=500&q=" + escape(q)), order);
  }
}

// Over the same kind of catalogue, the default order is by the date as read,
// newest first, then the processed time, then the ID; and the totals are
// the sums of the amounts as read.
TEST_F(FindTest, OrderAndTotalsAgreeWithTheReadDatesAndAmounts) {
  std::mt19937 rng(23);
  const std::vector<std::string> dates = {"2025-03-10", "10.03.2025", "March 9, 2025", "03/04/2025",
                                          "",           "31/12/2024", "9. Mai 2025",   "someday"};
  const std::vector<std::string> amounts = {"1.234,56 EUR", "€ 82,62", "$12.50", "£1,842.00",
                                            "¥1,320",       "12",      "",       "-3,00 €",
                                            "about 4 EUR",  "5 kr"};
  std::vector<Document> docs;
  for (int i = 0; i < 200; ++i) {
    Document d = Doc('a');
    d.ID = std::to_string(100000000000 + i);
    d.Hash = d.ID + std::string(52, '0');
    d.Date = dates[rng() % dates.size()];
    d.Amount = amounts[rng() % amounts.size()];
    d.IsExpense = rng() % 3 != 0;
    d.ProcessedAt = At("2025-03-0" + std::to_string(1 + rng() % 9) + "T10:00:00Z");
    docs.push_back(d);
  }
  Load(docs);

  auto key = [](const Document& d) {
    const auto date = processor::ReadDocumentDate(d.Date, processor::DateOrder::kDayMonthYear);
    // Dated first, newest first; then newest processed; then by ID.
    return std::tuple(!date.has_value(),
                      date ? -std::chrono::sys_days(*date).time_since_epoch().count() : 0,
                      -d.ProcessedAt.seconds.time_since_epoch().count(), d.ID);
  };
  std::vector<Document> sorted = docs;
  std::sort(sorted.begin(), sorted.end(),
            [&](const Document& a, const Document& b) { return key(a) < key(b); });
  std::vector<std::string> expected;
  for (const Document& d : sorted) expected.push_back(d.ID);
  EXPECT_EQ(Ids("limit=500"), expected);

  // By amount: grouped by currency code, then the amounts without one, then
  // those that cannot be read; within a group by amount, then by date as in
  // the default order, then processed, then ID.
  for (const bool up : {false, true}) {
    SCOPED_TRACE(up ? "ascending" : "descending");
    const int sign = up ? 1 : -1;
    auto byAmount = [&](const Document& d) {
      const auto amount = processor::ReadAmount(d.Amount);
      const auto date = processor::ReadDocumentDate(d.Date, processor::DateOrder::kDayMonthYear);
      const int group = !amount ? 2 : amount->hasCurrency() ? 0 : 1;
      return std::tuple(group, amount ? std::string(amount->code()) : "",
                        amount ? sign * amount->thousandths : 0, !date.has_value(),
                        date ? sign * std::chrono::sys_days(*date).time_since_epoch().count() : 0,
                        sign * d.ProcessedAt.seconds.time_since_epoch().count(), d.ID);
    };
    std::sort(sorted.begin(), sorted.end(),
              [&](const Document& a, const Document& b) { return byAmount(a) < byAmount(b); });
    std::vector<std::string> byAmountIds;
    for (const Document& d : sorted) byAmountIds.push_back(d.ID);
    EXPECT_EQ(Ids(std::string("limit=500&sort=amount&order=") + (up ? "asc" : "desc")),
              byAmountIds);
  }

  std::map<std::string, std::pair<int64_t, int64_t>> sums;  // code -> thousandths, count
  int64_t expenses = 0, unreadable = 0;
  for (const Document& d : docs) {
    if (!d.IsExpense) continue;
    ++expenses;
    const auto amount = processor::ReadAmount(d.Amount);
    if (!amount || !amount->hasCurrency()) {
      ++unreadable;
      continue;
    }
    auto& sum = sums[std::string(amount->code())];
    sum.first += amount->thousandths;
    ++sum.second;
  }
  const json::value totals = Ask("limit=0").json.at("expenses");
  EXPECT_EQ(totals.at("count"), expenses);
  EXPECT_EQ(totals.at("unreadable"), unreadable);
  const json::array& byCurrency = totals.at("totals").as_array();
  ASSERT_EQ(byCurrency.size(), sums.size());
  size_t i = 0;
  for (const auto& [code, sum] : sums) {
    SCOPED_TRACE(code);
    EXPECT_EQ(byCurrency[i].at("currency"), json::value(code));
    EXPECT_NEAR(json::value_to<double>(byCurrency[i].at("total")), sum.first / 1000.0, 1e-9);
    EXPECT_EQ(byCurrency[i].at("count"), sum.second);
    ++i;
  }
}

}  // namespace
}  // namespace tessaly::testing
