// Scans on the pool: the pool's own contract (every part once, turns between
// scans, stopping when abandoned), and the catalogue's scans against plain
// ones of the same documents, also while documents are inserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/timestamp.h"
#include "processor/catalogue.h"
#include "processor/finder.h"
#include "processor/scan_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

using testing::LogCapture;
using testing::TempDir;

TEST(ScanPoolTest, RunsEveryPartOnce) {
  ScanPool pool(4);
  for (size_t parts : {0u, 1u, 3u, 1000u}) {
    SCOPED_TRACE(parts);
    std::vector<std::atomic<int>> runs(parts);
    EXPECT_TRUE(pool.Run(
        parts, [&](size_t part) { ++runs[part]; }, [] { return false; }));
    for (size_t i = 0; i < parts; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// Activity: the scans under way while their parts run, and when the last
// ended; empty scans and those abandoned before they begin are none.
TEST(ScanPoolTest, ActivityCountsTheScansUnderWay) {
  ScanPool pool(2);
  EXPECT_EQ(pool.activity().scans, 0u);
  EXPECT_EQ(pool.activity().lastEnded, std::chrono::steady_clock::time_point{});
  std::latch began(2), released(1);
  std::vector<std::thread> scans;
  for (int i = 0; i < 2; ++i) {
    scans.emplace_back([&] {
      pool.Run(1, [&](size_t) {
        began.count_down();
        released.wait();
      });
    });
  }
  began.wait();
  EXPECT_EQ(pool.activity().scans, 2u);
  const auto beforeEnd = std::chrono::steady_clock::now();
  released.count_down();
  for (std::thread& scan : scans) scan.join();
  const ScanPool::Activity after = pool.activity();
  EXPECT_EQ(after.scans, 0u);
  EXPECT_GE(after.lastEnded, beforeEnd);
  EXPECT_TRUE(pool.Run(0, [](size_t) {}));
  EXPECT_FALSE(pool.Run(
      5, [](size_t) {}, [] { return true; }));
  EXPECT_EQ(pool.activity().lastEnded, after.lastEnded);
}

// Abandoned while its first part runs, a scan begins no other part.
TEST(ScanPoolTest, AbandonedScanBeginsNoFurtherPart) {
  ScanPool pool(1);
  std::atomic<bool> started{false};
  std::atomic<int> asksSinceStart{0}, ran{0};
  // Still wanted until its first part runs, abandoned when next asked; the
  // part ends once the scan has been asked again after that, when it has
  // been stopped.
  const bool whole = pool.Run(
      100,
      [&](size_t) {
        if (ran++ > 0) return;
        started = true;
        while (asksSinceStart < 2) std::this_thread::yield();
      },
      [&] {
        if (!started) return false;
        ++asksSinceStart;
        return true;
      });
  EXPECT_FALSE(whole);
  EXPECT_EQ(ran.load(), 1);
  // The pool serves the next scan as before.
  EXPECT_TRUE(pool.Run(3, [&](size_t) { ++ran; }));
  EXPECT_EQ(ran.load(), 4);
}

// On one thread, a short scan that comes while a long one runs takes turns
// with it part by part instead of waiting for its end.
TEST(ScanPoolTest, ScansAtOnceTakeTurns) {
  ScanPool pool(1);
  std::mutex logMu;
  std::string log;  // 'L' for a part of the long scan, 'S' of the short one
  std::atomic<bool> shortQueued{false};
  std::thread longScan([&] {
    pool.Run(100'000, [&](size_t) {
      while (!shortQueued) std::this_thread::yield();
      std::lock_guard lock(logMu);
      log += 'L';
    });
  });
  shortQueued = true;
  pool.Run(5, [&](size_t) {
    std::lock_guard lock(logMu);
    log += 'S';
  });
  longScan.join();
  const size_t first = log.find('S'), last = log.rfind('S');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), 'S'), 5);
  // Between the short scan's first and last parts, no two long parts in a row.
  EXPECT_EQ(log.substr(first, last - first).find("LL"), std::string::npos) << log.substr(first, 20);
}

Timestamp At(int64_t seconds) {
  return Timestamp{std::chrono::sys_seconds(std::chrono::seconds(seconds))};
}

// A generated catalogue: words with and without accents and capitals, dates
// in several forms (some unreadable), amounts in several currencies (some
// unreadable), expenses and not.
class CatalogueScanTest : public ::testing::Test {
 protected:
  Document Generated(int i) {
    static const std::vector<std::string> kWords = {
        "invoice",   "Rechnung", "MÜLLER", "muller",   "Straße",    "STRASSE", "café",
        "Квитанция", "total",    "order",  "thank",    "you",       "Zähler",  "ΣΟΦΊΑ",
        "ikea",      "paid",     "ﬁnal",   "İSTANBUL", "Cafe\u0301"};
    static const std::vector<std::string> kDates = {"2025-03-10", "10.03.2025", "March 9, 2025",
                                                    "",           "someday",    "31/12/2024"};
    static const std::vector<std::string> kAmounts = {"12,50 EUR", "$3.20",   "£1,842.00",
                                                      "",          "about 4", "¥1,320"};
    auto words = [&](size_t most) {
      std::string text;
      for (size_t n = 1 + rng() % most; n > 0; --n) {
        text += (text.empty() ? "" : (rng() % 5 == 0 ? "\n" : " ")) + kWords[rng() % kWords.size()];
      }
      return text;
    };
    Document d;
    d.ID = std::to_string(100000000000 + i);
    d.Hash = d.ID + std::string(52, '0');
    d.Filename = words(2) + ".pdf";
    d.Category = std::vector<std::string>{"invoice", "receipt", "letter"}[rng() % 3];
    d.Summary = words(6);
    d.FullText = words(40);
    d.Vendor = rng() % 3 == 0 ? "" : words(2);
    d.IsExpense = rng() % 2 == 0;
    static const std::vector<std::string> kTags = {"Tax", "tax", "home", "Car", "2025"};
    for (size_t n = rng() % 3; n > 0; --n) d.Tags.push_back(kTags[rng() % kTags.size()]);
    d.Amount = kAmounts[rng() % kAmounts.size()];
    d.Date = kDates[rng() % kDates.size()];
    d.ProcessedAt = At(1'700'000'000 + static_cast<int64_t>(rng() % 1000));
    d.PDFPath = "/data/store/" + d.ID + ".pdf";
    d.RecordPath = "/data/records/" + d.ID + ".md";
    return d;
  }

  // What a plain scan on this thread finds over `docs`, in their order.
  static FindResult PlainFind(const FindRequest& request, const std::vector<DocumentRef>& docs) {
    std::vector<FindFacts> facts;
    facts.reserve(docs.size());
    for (const DocumentRef& doc : docs)
      facts.push_back(FindFacts::Of(*doc, DateOrder::kDayMonthYear));
    Finder finder(request);
    for (size_t i = 0; i < docs.size(); ++i) finder.Consider(docs[i], facts[i]);
    return finder.Finish();
  }

  static std::vector<std::string> PlainSearch(const std::string& query,
                                              const std::vector<DocumentRef>& docs) {
    const std::string needle = ToLowerSimple(query);
    std::vector<std::string> ids;
    for (const DocumentRef& doc : docs) {
      for (const std::string* field :
           {&doc->Summary, &doc->FullText, &doc->Category, &doc->Vendor}) {
        if (ToLowerSimple(*field).find(needle) != std::string::npos) {
          ids.push_back(doc->ID);
          break;
        }
      }
    }
    return ids;
  }

  static std::vector<std::string> Ids(const std::optional<std::vector<DocumentRef>>& docs) {
    std::vector<std::string> ids;
    if (docs) {
      for (const DocumentRef& doc : *docs) ids.push_back(doc->ID);
    }
    return ids;
  }

  // Everything a result says, as text to compare.
  static std::string Described(const FindResult& result) {
    std::string text = "count " + std::to_string(result.count) + "\n";
    for (const FoundDocument& found : result.page) {
      text += found.doc->ID + " [" + found.snippet + "]" + (found.date ? " dated" : "") + "\n";
    }
    text += "expenses " + std::to_string(result.expenses) + ", unreadable " +
            std::to_string(result.unreadable) + "\n";
    for (const CurrencyTotal& total : result.totals) {
      text += total.currency + " " + std::to_string(total.thousandths) + " (" +
              std::to_string(total.count) + ")\n";
    }
    for (const auto& [category, count] : result.categories) {
      text += category + ": " + std::to_string(count) + "\n";
    }
    for (const TagCount& tag : result.tags) {
      text += "tag " + tag.tag + ": " + std::to_string(tag.count) + "\n";
    }
    for (const VendorCount& vendor : result.vendors) {
      text += "vendor " + vendor.vendor + ": " + std::to_string(vendor.count) + "\n";
    }
    return text;
  }

  std::mt19937 rng{29};
  LogCapture logs;
  TempDir dir;
};

TEST_F(CatalogueScanTest, FindsWhatAPlainScanFindsWhileDocumentsAreInserted) {
  std::vector<DocumentRef> base;
  for (int i = 0; i < 3000; ++i) base.push_back(std::make_shared<const Document>(Generated(i)));
  const std::string indexPath = dir / "index/master.json";
  testing::WriteTestFile(indexPath, IndexJson(base));
  ScanPool pool(4);
  Catalogue catalogue(indexPath, {}, DateOrder::kDayMonthYear, {}, &pool);
  ASSERT_EQ(catalogue.List().size(), base.size());
  base = catalogue.List();  // in the catalogue's scan order

  // Documents inserted while searching hold a word of their own, are
  // expenses, and go to the end of the scan order: each answer is the plain
  // one over the base and the first few inserted, as many as it found.
  std::vector<DocumentRef> inserted;
  for (int i = 0; i < 40; ++i) {
    Document d = Generated(5000 + i);
    d.Summary += " zqinserted";
    d.IsExpense = true;
    inserted.push_back(std::make_shared<const Document>(d));
  }
  FindRequest expenses;
  expenses.expense = true;
  expenses.sort = FindOrder::kAmount;
  expenses.limit = 30;
  expenses.offset = 5;
  const size_t baseExpenses = PlainFind(expenses, base).count;
  const std::string kSearched = "zqinserted";
  const size_t baseSearched = PlainSearch(kSearched, base).size();

  std::atomic<bool> done{false};
  std::jthread inserter([&] {
    for (const DocumentRef& doc : inserted) EXPECT_TRUE(catalogue.Commit(doc));
    done = true;
  });
  int rounds = 0;
  for (bool last = false; !last; ++rounds) {
    last = done;
    const FindResult found = catalogue.Find(expenses);
    ASSERT_GE(found.count, baseExpenses);
    ASSERT_LE(found.count, baseExpenses + inserted.size());
    std::vector<DocumentRef> seen = base;
    seen.insert(seen.end(), inserted.begin(),
                inserted.begin() + static_cast<ptrdiff_t>(found.count - baseExpenses));
    ASSERT_EQ(Described(found), Described(PlainFind(expenses, seen)));

    const std::vector<std::string> searched = Ids(catalogue.Search(kSearched));
    ASSERT_GE(searched.size(), baseSearched);
    ASSERT_LE(searched.size(), baseSearched + inserted.size());
    seen = base;
    seen.insert(seen.end(), inserted.begin(),
                inserted.begin() + static_cast<ptrdiff_t>(searched.size() - baseSearched));
    ASSERT_EQ(searched, PlainSearch(kSearched, seen));
  }
  inserter.join();
  EXPECT_EQ(catalogue.Find(expenses).count, baseExpenses + inserted.size());

  // Removed documents leave the scan order with the last one in their
  // place; then a table of requests, each against the plain scan.
  for (int i = 0; i < 3000; i += 250) {
    ASSERT_TRUE(catalogue.Remove(std::to_string(100000000000 + i)));
  }
  const std::vector<DocumentRef> all = catalogue.List();
  ASSERT_EQ(all.size(), base.size() + inserted.size() - 12);
  auto request = [](std::string q, auto&& set) {
    FindRequest r;
    r.terms = ParseSearchTerms(q);
    set(r);
    return r;
  };
  const auto none = [](FindRequest&) {};
  const std::vector<FindRequest> requests = {
      request("", none),
      request("muller", none),
      request("strasse -café", none),
      request("\"thank you\" zahler", [](FindRequest& r) { r.sort = FindOrder::kRelevance; }),
      request("квитанция", [](FindRequest& r) { r.category = "receipt"; }),
      request("invoice", [](FindRequest& r) { r.expense = false, r.ascending = true; }),
      request("", [](FindRequest& r) { r.sort = FindOrder::kProcessed, r.offset = 3000; }),
      request("paid -\"total order\"", [](FindRequest& r) { r.sort = FindOrder::kAmount; }),
      request("zqinserted", [](FindRequest& r) { r.limit = 0; }),
      request("final istanbul", [](FindRequest& r) { r.sort = FindOrder::kRelevance; }),
      request("\"cafe total\" -strasse", none),
      request("nowhere", none),
  };
  for (const FindRequest& r : requests) {
    SCOPED_TRACE(r.terms.empty() ? "" : r.terms[0].text);
    EXPECT_EQ(Described(catalogue.Find(r)), Described(PlainFind(r, all)));
  }
  for (const std::string q :
       {"MÜLLER", "straße", "total", "zqinserted", "ΣΟΦΊΑ", "istanbul", "cafe\u0301", "nowhere"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Ids(catalogue.Search(q)), PlainSearch(q, all));
  }
}

// A scan whose client is gone before it begins scans nothing; the catalogue
// scans on as before afterwards.
TEST_F(CatalogueScanTest, AbandonedScanStops) {
  std::vector<DocumentRef> docs;
  for (int i = 0; i < 2000; ++i) docs.push_back(std::make_shared<const Document>(Generated(i)));
  const std::string indexPath = dir / "index/master.json";
  testing::WriteTestFile(indexPath, IndexJson(docs));
  ScanPool pool(1);
  Catalogue catalogue(indexPath, {}, DateOrder::kDayMonthYear, {}, &pool);
  FindRequest request;
  request.abandoned = [] { return true; };
  EXPECT_EQ(catalogue.Find(request).count, 0u);
  EXPECT_EQ(catalogue.Search("", [] { return true; }), std::nullopt);
  request.abandoned = {};
  EXPECT_EQ(catalogue.Find(request).count, docs.size());
  EXPECT_EQ(Ids(catalogue.Search("")).size(), docs.size());
}

}  // namespace
}  // namespace tessaly::processor
