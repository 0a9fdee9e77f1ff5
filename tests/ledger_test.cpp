/*
 * Checks a CSV ledger of expenses at two levels. LedgerTest drives a Ledger directly in a
 * temporary folder: exportExpense appends a row, Mirror makes rows agree with their documents, and
 * Sync, Stop, Recover or the ledger's own thread carry out changes that were put off.
 * LedgerPipelineTest runs a Processor over a data root with a fake analysis server, and looks at
 * what runs and restarts leave on disk. The state shared between steps is the files themselves, so
 * a test can change them behind a ledger or open a second one over them. The last test covers the
 * folder names made from categories.
 */
#include "processor/ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "common/sha256.h"
#include "processor/processor.h"
#include "tests/support/archive_state.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveState;
using testing::CsvRow;
using testing::ExpectConsistent;
using testing::FakeAnalysisServer;
using testing::IdOf;
using testing::LogCapture;
using testing::OpenProcessor;
using testing::ParseCsv;
using testing::ReadArchive;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// The line feed belongs to the constant, so expected files are built by adding rows straight after
// it.
constexpr char kHeader[] = "id,date,vendor,amount,category,summary,pdf_path\n";

// None of these values needs quotes in an unquoted column or a guard against formulas, so a test
// sees just the effect of the field it changes. The PDF path is built from the ID, which ties the
// last cell of a row to its first.
Document Expense(std::string id) {
  Document doc;
  doc.ID = std::move(id);
  doc.Date = "2025-03-04";
  doc.Vendor = "ACME";
  doc.Amount = "$12.50";
  doc.Category = "receipt";
  doc.Summary = "Lunch.";
  doc.PDFPath = "/data/store/" + doc.ID + ".pdf";
  doc.IsExpense = true;
  return doc;
}

// The row Expense(id) has, with `vendor` as its vendor cell.
std::string Row(const std::string& id, const std::string& vendor = "\"ACME\"") {
  // `vendor` goes in as it stands, so a caller passes the finished cell, quotes included, as the
  // default does and as QuotedTextCell returns it.
  return id + ",2025-03-04," + vendor + ",$12.50,receipt,\"Lunch.\",/data/store/" + id + ".pdf\n";
}

// No rewrite by the thread: each test says when.
constexpr RewriteSettings kNoRewrites{std::chrono::hours(1), std::chrono::hours(1)};

// Gives tests a ledger that rewrites at once. Tests of later rewrites build their own from
// csvPath(), pendingPath() and kNoRewrites.
class LedgerTest : public ::testing::Test {
 protected:
  // Neither the file nor its exports folder exists until a test or the ledger creates it.
  std::string csvPath() const { return dir / "exports/expenses.csv"; }
  // Lists the IDs whose rows are still to be rewritten, one to a line. It exists only while such
  // changes wait, so tests take its absence as proof that the rewrite is done.
  std::string pendingPath() const { return dir / "index/ledger-pending"; }
  TempDir dir;
  // Must stay below `dir`: its initializer calls csvPath(), which reads `dir`, and members are
  // initialized in the order they are declared.
  Ledger ledger{csvPath()};
};

TEST_F(LedgerTest, FirstExpenseWritesHeaderAndRowAndCreatesTheFolder) {
  ASSERT_TRUE(ledger.exportExpense(Expense("aaaaaaaaaaaa")));
  EXPECT_EQ(ReadTestFile(csvPath()),
            std::string(kHeader) +
                "aaaaaaaaaaaa,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
                "aaaaaaaaaaaa.pdf\n");
  struct stat st {};
  ASSERT_EQ(::stat(csvPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask(umask(0)));
}

// Vendor and summary stand in quotes whatever they hold; date, amount and category get them only
// when a comma, quote or line break would break the row. Quotes inside a quoted cell are doubled.
TEST_F(LedgerTest, RowsFollowTheColumnRules) {
  struct Case {
    const char* name;
    Document doc;
    std::string row;
  };
  Document quotes = Expense("b1");
  quotes.Vendor = "Joe's \"Diner\"";
  quotes.Summary = "He said \"hi\".";
  Document lines = Expense("b2");
  lines.Summary = "one\ntwo\r\nthree";
  // An empty vendor still gives a pair of quotes, while an empty date or amount leaves nothing
  // between its commas: b3,,"",,receipt.
  Document empty = Expense("b3");
  empty.Amount = empty.Vendor = empty.Date = "";
  // Unquoted, the amount 1,234.00 would read as two cells and push the category and all after it
  // one column to the right.
  Document shifting = Expense("b4");
  shifting.Amount = "1,234.00";
  shifting.Category = "tax \"return\"";
  shifting.Date = "2025\n03";
  Document unicode = Expense("b5");
  unicode.Vendor = "Café Zoë";
  unicode.Amount = "€5";
  const std::vector<Case> cases = {
      {"quotes doubled in quoted columns", quotes,
       "b1,2025-03-04,\"Joe's \"\"Diner\"\"\",$12.50,receipt,\"He said \"\"hi\"\".\","
       "/data/store/b1.pdf\n"},
      {"line breaks kept inside the summary", lines,
       "b2,2025-03-04,\"ACME\",$12.50,receipt,\"one\ntwo\r\nthree\",/data/store/b2.pdf\n"},
      {"empty fields", empty, "b3,,\"\",,receipt,\"Lunch.\",/data/store/b3.pdf\n"},
      {"unquoted columns quoted only when they would shift", shifting,
       "b4,\"2025\n03\",\"ACME\",\"1,234.00\",\"tax \"\"return\"\"\",\"Lunch.\","
       "/data/store/b4.pdf\n"},
      {"non-ASCII unchanged", unicode,
       "b5,2025-03-04,\"Café Zoë\",€5,receipt,\"Lunch.\",/data/store/b5.pdf\n"},
  };
  // Grows by a row with each case, so every comparison also shows that the export left the earlier
  // rows alone.
  std::string expected = kHeader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ledger.exportExpense(c.doc));
    expected += c.row;
    EXPECT_EQ(ReadTestFile(csvPath()), expected);
  }
}

// A cell that a spreadsheet would take for a formula is written behind a
// leading '; a signed plain number is a figure, not a formula.
TEST_F(LedgerTest, FormulaCellsAreGuardedAndPlainFiguresKept) {
  // The values are positions in a row: they index the parsed cells, the header cells and the
  // `fields` array below. A new column has to be placed in all of them alike.
  enum Column { kDate = 1, kVendor = 2, kAmount = 3, kCategory = 4, kSummary = 5 };
  struct Case {
    Column column;
    std::string value, cell;
  };
  std::vector<Case> cases;
  // In text columns the first character alone decides: a sign is guarded whatever follows it.
  for (Column column : {kVendor, kCategory, kSummary}) {
    for (std::string start : {"=", "+", "-", "@", "\t", "\r"}) {
      cases.push_back({column, start + "SUM(1;2)", "'" + start + "SUM(1;2)"});
    }
    // An equals sign further in is harmless, and an empty cell gets no guard.
    cases.push_back({column, "Joe's = Diner", "Joe's = Diner"});
    cases.push_back({column, "", ""});
  }
  // In the date and amount columns a leading sign is allowed if the rest is a plain figure:
  // digits, with single commas or points between them. So -1,234.56 stays, while -1,,2 (two
  // separators together), -1. (nothing after the point), -.5 (nothing before it) and -2+3 (a
  // second operator) are guarded.
  for (Column column : {kDate, kAmount}) {
    for (std::string value : {"=1+1", "@SUM(1)", "+SUM(1;2)", "-2+3+cmd|' /C calc'!A0", "-2+3", "+",
                              "-", "--1", "-1,,2", "-1.", "-.5", "-$12.50", "\t=1", "\r-1"}) {
      cases.push_back({column, value, "'" + value});
    }
    for (std::string value :
         {"-12.50", "+3", "-1,234.56", "+1.234,56", "-12,5", "12", "$12.50", "2025-03-04", ""}) {
      cases.push_back({column, value, value});
    }
  }
  // Holds quotes and a comma as well, so guarding and quoting have to work together: parsing
  // undoes the quoting and must leave the leading ' in the cell.
  const std::string formula = "=HYPERLINK(\"http://example.com/?a,b\")";
  cases.push_back({kVendor, formula, "'" + formula});
  cases.push_back({kAmount, formula, "'" + formula});

  for (size_t i = 0; i < cases.size(); ++i) {
    Document doc = Expense("row" + std::to_string(i));
    doc.Date = doc.Vendor = doc.Amount = doc.Category = doc.Summary = "x";
    // The null pointer fills the place of the id column, so that a Column value picks its field
    // without an offset. No case uses column 0, so it is never dereferenced.
    std::string* fields[] = {nullptr,     &doc.Date,     &doc.Vendor,
                             &doc.Amount, &doc.Category, &doc.Summary};
    *fields[cases[i].column] = cases[i].value;
    ASSERT_TRUE(ledger.exportExpense(doc));
  }
  // Cells are compared after parsing, since this test is about their content;
  // RowsFollowTheColumnRules checks the exact bytes.
  const std::vector<CsvRow> rows = ParseCsv(ReadTestFile(csvPath()));
  ASSERT_EQ(rows.size(), cases.size() + 1);
  EXPECT_EQ(rows[0], (CsvRow{"id", "date", "vendor", "amount", "category", "summary", "pdf_path"}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("column " + rows[0][c.column] + ", value " + ::testing::PrintToString(c.value));
    const CsvRow& row = rows[i + 1];
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[0], "row" + std::to_string(i));
    // The other four columns must still read "x", which shows that a guard touches its own cell
    // and shifts nothing.
    for (int column = kDate; column <= kSummary; ++column) {
      EXPECT_EQ(row[column], column == c.column ? c.cell : "x") << rows[0][column];
    }
    EXPECT_EQ(row[6], "/data/store/row" + std::to_string(i) + ".pdf");
  }
}

// The header goes with creating the file, not with finding it empty: a file of zero bytes counts
// as a ledger that exists.
TEST_F(LedgerTest, ExistingEmptyLedgerGetsNoHeader) {
  WriteTestFile(csvPath(), "");
  ASSERT_TRUE(ledger.exportExpense(Expense("cccccccccccc")));
  EXPECT_EQ(ReadTestFile(csvPath()),
            "cccccccccccc,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
            "cccccccccccc.pdf\n");
}

TEST_F(LedgerTest, LedgerThatCannotBeOpenedFailsWithItsPath) {
  // A folder at the ledger's own path makes the open fail even for a user whom file permissions do
  // not stop.
  std::filesystem::create_directories(csvPath());
  auto status = ledger.exportExpense(Expense("dddddddddddd"));
  ASSERT_FALSE(status);
  // The message names the operation, the path and the reason, in that order.
  EXPECT_EQ(status.error().text(), "open " + csvPath() + ": is a directory");
}

TEST_F(LedgerTest, ConcurrentFirstExportsWriteOneHeaderAndWholeRows) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      Document doc = Expense("id" + std::to_string(i));
      // Each thread writes a letter of its own, from 'a' for 0 to 'p' for 15, 5000 times over.
      // Bytes of another row mixed in would break the run, and the search for the whole row below
      // would fail.
      doc.Summary = std::string(5000, 'a' + static_cast<char>(i));
      EXPECT_TRUE(ledger.exportExpense(doc));
    });
  }
  for (auto& t : threads) t.join();

  const std::string csv = ReadTestFile(csvPath());
  ASSERT_EQ(csv.rfind(kHeader, 0), 0u);
  // The search starts at 1 to pass over the header at 0, so any hit is a second one, written by a
  // thread that also believed itself first.
  EXPECT_EQ(csv.find(kHeader, 1), std::string::npos);
  for (int i = 0; i < kThreads; ++i) {
    const std::string row = "id" + std::to_string(i) + ",2025-03-04,\"ACME\",$12.50,receipt,\"" +
                            std::string(5000, 'a' + static_cast<char>(i)) + "\",/data/store/id" +
                            std::to_string(i) + ".pdf\n";
    // The threads may finish in any order, so rows are looked for anywhere in the file.
    EXPECT_NE(csv.find(row), std::string::npos) << "row " << i;
  }
}

// The earlier row has unquoted commas in its amount and category and so parses as nine cells, not
// seven. Its ID must be recognized all the same, from the start of the row, or the document would
// be entered twice.
TEST_F(LedgerTest, AnIdWithARowNeverGetsAnother) {
  // A row of an earlier version, written as it wrote rows then.
  const std::string earlier =
      std::string(kHeader) + "aaaaaaaaaaaa,,\"\",1,000,Tax, Return,\"old \"\"one\"\"\",/x/a.pdf\n";
  WriteTestFile(csvPath(), earlier);
  ASSERT_TRUE(ledger.exportExpense(Expense("aaaaaaaaaaaa")));
  ASSERT_TRUE(ledger.exportExpense(Expense("bbbbbbbbbbbb")));
  ASSERT_TRUE(ledger.exportExpense(Expense("bbbbbbbbbbbb")));
  const std::string csv = ReadTestFile(csvPath());
  EXPECT_EQ(csv.substr(0, earlier.size()), earlier);
  // Only what was added after the old text is parsed: nothing for the ID that had a row, and one
  // row for the ID exported twice.
  const std::vector<CsvRow> rows = ParseCsv(csv.substr(earlier.size()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "bbbbbbbbbbbb");
}

// Mirror makes one ID's row agree with its document and leaves every other
// row as it stands, earlier forms included.
TEST_F(LedgerTest, MirrorChangesOneRowAndKeepsTheRest) {
  const std::string earlier = "aaaaaaaaaaaa,,\"\",1,000,Tax, Return,\"old \"\"one\"\"\",/x/a.pdf\n";
  const std::string rowB =
      "bbbbbbbbbbbb,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
      "bbbbbbbbbbbb.pdf\n";
  const std::string rowC =
      "cccccccccccc,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
      "cccccccccccc.pdf\n";
  const std::string start = std::string(kHeader) + earlier + rowB + rowC;
  // Applies `change` while the document can still be altered, then hands it out as const, the form
  // Mirror takes.
  auto doc = [](std::string id, std::function<void(Document&)> change) {
    Document d = Expense(std::move(id));
    change(d);
    return std::make_shared<const Document>(std::move(d));
  };
  // An empty `start` means that there is no ledger file, and a null `doc` that the document was
  // removed.
  struct Case {
    std::string name, start, id;
    DocumentRef doc;
    std::string result;
  };
  // A replaced row keeps its place and a new one goes to the end. The case without a final line
  // feed expects one to be added first, or the new row would run on from the last.
  const std::vector<Case> cases = {
      {"a changed row in its place", start, "bbbbbbbbbbbb",
       doc("bbbbbbbbbbbb", [](Document& d) { d.Amount = "-13.00"; }),
       std::string(kHeader) + earlier +
           "bbbbbbbbbbbb,2025-03-04,\"ACME\",-13.00,receipt,\"Lunch.\",/data/store/"
           "bbbbbbbbbbbb.pdf\n" +
           rowC},
      {"a row of an earlier form replaced", start, "aaaaaaaaaaaa",
       doc("aaaaaaaaaaaa", [](Document&) {}),
       std::string(kHeader) +
           "aaaaaaaaaaaa,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
           "aaaaaaaaaaaa.pdf\n" +
           rowB + rowC},
      {"a removed document's row gone", start, "bbbbbbbbbbbb", nullptr,
       std::string(kHeader) + earlier + rowC},
      {"no expense, no row", start, "cccccccccccc",
       doc("cccccccccccc", [](Document& d) { d.IsExpense = false; }),
       std::string(kHeader) + earlier + rowB},
      {"a new row at the end", start, "dddddddddddd", doc("dddddddddddd", [](Document&) {}),
       start + "dddddddddddd,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
               "dddddddddddd.pdf\n"},
      {"a last row without its line feed", std::string(kHeader) + rowB.substr(0, rowB.size() - 1),
       "dddddddddddd", doc("dddddddddddd", [](Document& d) { d.Summary = "x"; }),
       std::string(kHeader) + rowB +
           "dddddddddddd,2025-03-04,\"ACME\",$12.50,receipt,\"x\",/data/store/"
           "dddddddddddd.pdf\n"},
      {"no ledger yet", "", "dddddddddddd", doc("dddddddddddd", [](Document&) {}),
       std::string(kHeader) +
           "dddddddddddd,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
           "dddddddddddd.pdf\n"},
  };
  // At once, and later: the file as it was until the rewrite, the ID on the
  // list of pending rows meanwhile.
  Ledger later(csvPath(), pendingPath(), kNoRewrites);
  for (const bool atOnce : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (atOnce ? ", at once" : ", later"));
      Ledger& mirroring = atOnce ? ledger : later;
      // The same two ledgers serve all the cases while the file is swapped beneath them, so a
      // ledger must go by the file as it is now and not by what it knew of it before.
      std::filesystem::remove(csvPath());
      if (!c.start.empty()) WriteTestFile(csvPath(), c.start);
      ASSERT_TRUE(mirroring.Mirror(c.id, c.doc));
      if (!atOnce) {
        // A put-off change must not create the ledger early either: until Sync there is still no
        // file.
        if (c.start.empty()) {
          EXPECT_FALSE(fs::exists(csvPath()));
        } else {
          EXPECT_EQ(ReadTestFile(csvPath()), c.start);
        }
        // The ID has to be on disk as soon as Mirror returns, since after a crash this list is
        // what tells which rows are out of date.
        EXPECT_EQ(ReadTestFile(pendingPath()), c.id + "\n");
        ASSERT_TRUE(mirroring.Sync());
        EXPECT_FALSE(fs::exists(pendingPath()));
      }
      EXPECT_EQ(ReadTestFile(csvPath()), c.result);
      // Appends go on after the rewrite, and find the row there.
      ASSERT_TRUE(mirroring.exportExpense(Expense(c.id)));
      const std::string appended =
          c.id + ",2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/" + c.id + ".pdf\n";
      // An export goes by the ID alone. The row rewritten with -13.00 stays, though Expense(c.id)
      // says $12.50; where Mirror took the row away, the ID counts as new and is appended.
      EXPECT_EQ(ReadTestFile(csvPath()), c.result + (c.doc && c.doc->IsExpense ? "" : appended));
    }
  }
}

// The rows changed later: after a crash before the rewrite, the start makes
// them agree with the catalogue; another program's change to the file is
// kept; the thread rewrites once changes rest, and the stop does too.
TEST_F(LedgerTest, RowsChangedLaterAgreeAfterACrashAStopAndAnotherWriter) {
  const std::string start =
      std::string(kHeader) + Row("aaaaaaaaaaaa") + Row("bbbbbbbbbbbb") + Row("cccccccccccc");
  // This vendor needs a guard, quotes around it and doubled quotes inside, so rewritten rows are
  // held to the same cell rules as appended ones.
  Document b = Expense("bbbbbbbbbbbb");
  b.Vendor = "=Other, \"Co\"";
  Document c = Expense("cccccccccccc");
  c.IsExpense = false;
  const DocumentRef a = std::make_shared<const Document>(Expense("aaaaaaaaaaaa"));
  const DocumentRef d = std::make_shared<const Document>(Expense("dddddddddddd"));
  const std::map<std::string, DocumentRef> changes = {
      {"bbbbbbbbbbbb", std::make_shared<const Document>(b)},
      {"cccccccccccc", std::make_shared<const Document>(c)},
      {"dddddddddddd", d},
  };
  // What the changes make of the ledger, rewritten at once.
  WriteTestFile(csvPath(), start);
  // The result of rewriting at once is the yardstick: the put-off ways below must arrive at the
  // same bytes.
  ASSERT_TRUE(ledger.Mirror(changes));
  const std::string changed = ReadTestFile(csvPath());
  // The header and rows a, b and d; c is no longer an expense and has lost its row.
  ASSERT_EQ(ParseCsv(changed).size(), 4u);

  // `then` gets the pointer itself by reference, so that a case can put a new ledger in its place,
  // as a restart would.
  struct Case {
    std::string name;
    // Between the changes and the check.
    std::function<void(std::unique_ptr<Ledger>&)> then;
    std::string result;
  };
  const Case cases[] = {
      {"a crash, then the start",
       [&](std::unique_ptr<Ledger>& later) {
         // The process ends without a rewrite.
         const pid_t child = ::fork();
         // _exit ends the child without running destructors, so `lost` gets no chance to rewrite
         // on its way out. The exit code carries back whether Mirror succeeded.
         if (child == 0) {
           Ledger lost(csvPath(), pendingPath(), kNoRewrites);
           ::_exit(lost.Mirror({{"bbbbbbbbbbbb", changes.at("bbbbbbbbbbbb")},
                                {"cccccccccccc", changes.at("cccccccccccc")}})
                       ? 0
                       : 1);
         }
         int status = 0;
         ::waitpid(child, &status, 0);
         // Zero means a normal exit with code 0; a child killed by a signal fails here too.
         ASSERT_EQ(status, 0);
         EXPECT_EQ(ReadTestFile(csvPath()), start);
         // The start: a change cut off is settled first, then the rows
         // noted as pending are mirrored, and the file holds both.
         later = std::make_unique<Ledger>(csvPath(), pendingPath(), kNoRewrites);
         // This change is made by the new ledger, while b and c are known only from the list the
         // child left. Recover must bring in both kinds.
         ASSERT_TRUE(later->Mirror("dddddddddddd", d));
         later->Recover({a, changes.at("bbbbbbbbbbbb"), changes.at("cccccccccccc"), d});
       },
       changed},
      {"the settling of cut-off changes at the start",
       [&](std::unique_ptr<Ledger>& later) {
         ASSERT_TRUE(later->Mirror(changes));
         later->Recover({a, changes.at("bbbbbbbbbbbb"), changes.at("cccccccccccc"), d});
       },
       changed},
      {"a stop",
       [&](std::unique_ptr<Ledger>& later) {
         ASSERT_TRUE(later->Mirror(changes));
         EXPECT_EQ(ReadTestFile(csvPath()), start);
         later->Stop();
       },
       changed},
      {"another writer's row kept",
       [&](std::unique_ptr<Ledger>& later) {
         ASSERT_TRUE(later->Mirror(changes));
         // A second ledger on the same path plays the other program. It appends after the changes
         // were noted but before the rewrite, so Sync must start from the file's present content.
         // That is why e comes before d in the result: d is added at the end only when the rewrite
         // runs.
         ASSERT_TRUE(Ledger(csvPath()).exportExpense(Expense("eeeeeeeeeeee")));
         ASSERT_TRUE(later->Sync());
       },
       std::string(kHeader) + Row("aaaaaaaaaaaa") + Row("bbbbbbbbbbbb", QuotedTextCell(b.Vendor)) +
           Row("eeeeeeeeeeee") + Row("dddddddddddd")},
      {"the thread, once changes rest",
       [&](std::unique_ptr<Ledger>& later) {
         // With both waits at zero the thread acts without a call to Sync or Stop. The CSV is
         // compared as soon as the pending list has gone, so the ledger must put the new file in
         // place before it removes the list.
         later = std::make_unique<Ledger>(
             csvPath(), pendingPath(),
             RewriteSettings{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
         ASSERT_TRUE(later->Mirror(changes));
         EXPECT_TRUE(testing::Eventually(std::chrono::seconds(60),
                                         [&] { return !fs::exists(pendingPath()); }));
       },
       changed},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    WriteTestFile(csvPath(), start);
    auto later = std::make_unique<Ledger>(csvPath(), pendingPath(), kNoRewrites);
    cs.then(later);
    EXPECT_EQ(ReadTestFile(csvPath()), cs.result);
    EXPECT_FALSE(fs::exists(pendingPath()));
    // Started again, nothing changes.
    later.reset();
    Ledger again(csvPath(), pendingPath(), kNoRewrites);
    // The catalogue passed here lacks c, and in one case the file holds a row for e, which the
    // catalogue never had. Recover must neither bring back the one nor drop the other.
    again.Recover({a, changes.at("bbbbbbbbbbbb"), d});
    EXPECT_EQ(ReadTestFile(csvPath()), cs.result);
  }
}

TEST_F(LedgerTest, MirrorKeepsTheFilesModeAndLinkAndRewritesOnlyWhatChanged) {
  // No ledger and no row wanted: no ledger made.
  ASSERT_TRUE(ledger.Mirror("aaaaaaaaaaaa", nullptr));
  EXPECT_FALSE(std::filesystem::exists(csvPath()));

  // The real file lies outside the exports folder, so a rewrite that worked on the link's own path
  // would replace the link with a plain file.
  const std::string target = dir / "elsewhere.csv";
  ASSERT_TRUE(ledger.exportExpense(Expense("aaaaaaaaaaaa")));
  std::filesystem::rename(csvPath(), target);
  // Owner-only access differs from the mode a new ledger gets, so a rewrite that forgot to carry
  // the mode over would show.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::filesystem::create_symlink(target, csvPath());
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  // A document whose row is as it stands: the file is not touched.
  ASSERT_TRUE(
      ledger.Mirror("aaaaaaaaaaaa", std::make_shared<const Document>(Expense("aaaaaaaaaaaa"))));
  struct stat same {};
  ASSERT_EQ(::stat(target.c_str(), &same), 0);
  // A rewrite puts a new file in place of the old, so an unchanged inode number shows that none
  // took place.
  EXPECT_EQ(same.st_ino, before.st_ino);

  Document changed = Expense("aaaaaaaaaaaa");
  changed.Vendor = "Other";
  ASSERT_TRUE(ledger.Mirror("aaaaaaaaaaaa", std::make_shared<const Document>(changed)));
  EXPECT_TRUE(std::filesystem::is_symlink(csvPath()));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The other side of the same test: a new inode shows that the content was replaced as a whole
  // and not edited in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // Row 1 is the first after the header, and cell 2 is the vendor.
  EXPECT_EQ(ParseCsv(ReadTestFile(csvPath())).at(1).at(2), "Other");
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// A data root with an analysis stand-in that calls every document an
// expense, and a processor that can be started again over it.
class LedgerPipelineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The counter is static, so it runs on through all tests of the process, and atomic, so
    // requests handled at the same moment still get different numbers. Tests should not expect a
    // particular number in a summary.
    fake.SetHandler([](const testing::RecordedRequest& request) {
      // The summary names the request's place in line, so rows can be told apart.
      static std::atomic<int> n = 0;
      JsonWriter json;
      json.BeginObject();
      json.Key("category"), json.String("receipt");
      // The comma, quotes and line feed make the row span two lines of the file, so rows have to
      // be read with a CSV parser and not line by line.
      json.Key("summary"),
          json.String("summary " + std::to_string(n++) + ", \"quoted\"\nsecond line");
      json.Key("is_expense"), json.Bool(true);
      // The comma would make an eighth cell if the amount were written without quotes.
      json.Key("amount"), json.String("1,50");
      json.EndObject();
      (void)request;
      return testing::CannedReply{.body = FakeAnalysisServer::ChatReply(json.str())};
    });
    Start();
  }
  // Called again, it acts as a restart over the same files. The reset is needed because a plain
  // assignment would open the new processor before the old one is destroyed.
  void Start() {
    proc.reset();  // one processor at a time over the data root
    proc = OpenProcessor(base(), fake.url());
  }
  std::string base() const { return home / "documents"; }
  std::string csvPath() const { return base() + "/exports/expenses.csv"; }
  // Archives `content` from the inbox; the run itself must succeed.
  void Archive(const std::string& name, const std::string& content) {
    const std::string path = base() + "/inbox/" + name;
    WriteTestFile(path, content);
    auto processed = proc->ProcessFile(path);
    // A row that cannot be written does not fail the run; it shows in the log, and tests that
    // block the ledger rely on this. A failed ASSERT here returns from Archive only, so the
    // calling test goes on.
    ASSERT_TRUE(processed) << processed.error().text();
  }
  // Read from disk at each call, in the order of the file and without the header, so tests can
  // check the order of rows as well as their presence.
  std::vector<std::string> RowIds() const {
    std::vector<std::string> ids;
    for (const CsvRow& row : ReadArchive(base()).ledgerRows) ids.push_back(row.at(0));
    return ids;
  }
  // Takes a prefix because such messages end in the system's own error text.
  bool logged(const std::string& prefix) const {
    for (const std::string& m : logs.messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }

  LogCapture logs;
  TempDir home;
  FakeAnalysisServer fake;
  // Declared last and so destroyed first, while the server, the folder and the log capture it may
  // still use are alive.
  std::unique_ptr<Processor> proc;
};

TEST_F(LedgerPipelineTest, RowThatFailsHalfWayIsCutOffAndWrittenLater) {
  // Earlier rows fill the ledger, so that a limit just past its end lets the
  // other files of a run (copy, record, index) be written in full.
  Archive("first.pdf", "first");
  Document filler = Expense("ffffffffffff");
  filler.Summary = std::string(64 << 10, 'f');
  // Written past the processor, so it has a row but no entry in the catalogue. Its 64 KiB lift the
  // size limit set below well above what the run's other files need.
  ASSERT_TRUE(Ledger(csvPath()).exportExpense(filler));
  const std::string before = ReadTestFile(csvPath());

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default a write past the limit raises SIGXFSZ and ends the process. With the signal
  // ignored, the write returns an error the ledger can handle.
  auto* previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  // Just the soft limit is lowered; the hard one stays, so the process may raise it again. The
  // first 20 bytes of the new row fit, so the write breaks off inside the row and not before it.
  limited.rlim_cur = before.size() + 20;  // room for a part of the next row only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Archive("torn.pdf", "torn");
  // Lifted before anything is checked, as the limit holds for the whole process and would hit
  // later writes too.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_TRUE(logged("Failed to export expense: write " + csvPath() + ": "));
  // The part that did get in must be cut off again, or the next append would continue a broken
  // row.
  EXPECT_EQ(ReadTestFile(csvPath()), before);

  // The next run writes the overdue row before its own, which is why torn stands ahead of next.
  Archive("next.pdf", "next");
  const ArchiveState disk = ReadArchive(base());
  EXPECT_EQ(ReadTestFile(csvPath()).substr(0, before.size()), before);
  // The filler is no catalogued document: only the catalogued ones are checked.
  EXPECT_EQ(RowIds(),
            (std::vector<std::string>{IdOf("first"), "ffffffffffff", IdOf("torn"), IdOf("next")}));
  for (const CsvRow& row : disk.ledgerRows) EXPECT_EQ(row.size(), 7u);
}

TEST_F(LedgerPipelineTest, RowsThatCouldNotBeWrittenAreWrittenLaterInProcessedOrder) {
  struct Case {
    std::string name;
    // What happens once the ledger can be written again: another document comes in, or the
    // processor just restarts. Either must be enough to bring in the missing rows.
    std::function<void(LedgerPipelineTest&)> afterMending;
    std::vector<std::string> contents;  // catalogued, in processed_at order
  };
  const Case cases[] = {
      {"with the next document",
       [](LedgerPipelineTest& t) { t.Archive("later.pdf", "later 1"); },
       {"blocked 1a", "blocked 1b", "later 1"}},
      {"at the next start", [](LedgerPipelineTest& t) { t.Start(); }, {"blocked 2a", "blocked 2b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    Start();
    // A file where the folder should be: nothing can be written there.
    WriteTestFile(base() + "/exports", "not a folder");
    // Both runs succeed and are catalogued although neither gets a row, which leaves two rows to
    // be made up in the right order.
    Archive("a.pdf", c.contents[0]);
    Archive("b.pdf", c.contents[1]);
    EXPECT_TRUE(logged("Failed to export expense: "));
    fs::remove(base() + "/exports");

    c.afterMending(*this);
    std::vector<std::string> expected;
    for (const std::string& content : c.contents) expected.push_back(IdOf(content));
    EXPECT_EQ(RowIds(), expected);
    ExpectConsistent(ReadArchive(base()));

    // Started again, nothing changes: every expense has its row.
    const std::string csv = ReadTestFile(csvPath());
    // A restart that lost track of the rows already made up would append them again.
    Start();
    EXPECT_EQ(ReadTestFile(csvPath()), csv);
  }
}

TEST_F(LedgerPipelineTest, StartWritesTheRowsThatCataloguedExpensesLackAndKeepsOldRows) {
  // Three expenses and a letter in the index, in an order that is not the
  // order of their times; the ledger has a row, in an earlier form, for one.
  auto doc = [](std::string id, std::string at, bool expense) {
    Document d = Expense(std::move(id));
    d.ProcessedAt = *ParseRFC3339(at);
    d.IsExpense = expense;
    return std::make_shared<const Document>(d);
  };
  // The index must be on disk before Start, which reads it as it opens. Its order is c, a, d, b,
  // so rows written in index order would put c ahead of a and fail.
  WriteTestFile(base() + "/index/master.json",
                IndexJson({doc("cccccccccccc", "2025-03-04T12:00:00+01:00", true),
                           doc("aaaaaaaaaaaa", "2025-03-04T10:00:00Z", true),
                           doc("dddddddddddd", "2025-03-01T00:00:00Z", false),
                           doc("bbbbbbbbbbbb", "2025-03-04T10:30:00Z", true)}));
  const std::string earlier = std::string(kHeader) + "bbbbbbbbbbbb,,\"\",,Tax Return,\"\",/x\n";
  WriteTestFile(csvPath(), earlier);
  Start();

  const std::string csv = ReadTestFile(csvPath());
  // Row b stays first, byte for byte, though a was processed before it: missing rows are added at
  // the end, not sorted in. The letter, d, gets none.
  EXPECT_EQ(csv.substr(0, earlier.size()), earlier);
  // 12:00+01:00 is 11:00 UTC: after 10:00 and 10:30.
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"bbbbbbbbbbbb", "aaaaaaaaaaaa", "cccccccccccc"}));
  Start();
  EXPECT_EQ(ReadTestFile(csvPath()), csv);
}

// Letters become lower case, beyond ASCII too, and slashes, spaces and control characters become
// hyphens, so the result is a single path component. "." and ".." have a special meaning as paths
// and give an empty name, while "..." is an ordinary name and stays.
TEST(SanitizeCategory, FolderNames) {
  struct Case {
    std::string category, folder;
  } cases[] = {
      {"Tax Return", "tax-return"},
      {"Invoice", "invoice"},
      {"Bank Statement", "bank-statement"},
      {"../x", "..-x"},
      {".", ""},
      {"..", ""},
      {"", ""},
      {"a/b/c", "a-b-c"},
      {"Tab\there", "tab-here"},
      {"ÉTÉ Ωmega", "été-ωmega"},
      {"...", "..."},
      // Control characters, NUL among them, never reach a folder name.
      {std::string("a\0b", 3), "a-b"},
      {"x\ny\x7f", "x-y-"},
      {"\x01\x1f", "--"},
      // The longest name that fits stays as it is.
      {std::string(255, 'A'), std::string(255, 'a')},
      // A longer one is cut, at a character boundary, and told apart by its hash.
      {std::string(256, 'a'),
       std::string(242, 'a') + "-" + Sha256Hex(std::string(256, 'a')).substr(0, 12)},
      {std::string(241, 'a') + "éé" + std::string(20, 'a'),
       std::string(241, 'a') + "-" +
           Sha256Hex(std::string(241, 'a') + "éé" + std::string(20, 'a')).substr(0, 12)},
  };
  // Lengths count bytes, with 255 as the limit: a longer name keeps up to 242, then a hyphen and
  // 12 hex digits, and 242 + 1 + 12 = 255. In the "éé" case the first é would take bytes 242 and
  // 243, so the cut falls back to 241 rather than split it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(sanitizeCategory(c.category), c.folder);
  }
  // Long categories that differ only after the cut get folders of their own.
  const std::string common(300, 'x');
  // Both are cut to the same 242 letters, so the hash has to cover the part that is dropped as
  // well.
  EXPECT_NE(sanitizeCategory(common + "1"), sanitizeCategory(common + "2"));
  std::string greek;
  for (int i = 0; i < 200; ++i) greek += "Ω";
  // 200 letters of two bytes make 400, and 242 bytes hold exactly 121 of them, so nothing is lost
  // to the character boundary. The 13 are the hyphen and the hash digits.
  EXPECT_EQ(sanitizeCategory(greek).size(), 242u + 13u);
}

}  // namespace
}  // namespace tessaly::processor
