#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "processor/processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

constexpr char kHeader[] = "id,date,vendor,amount,category,summary,pdf_path\n";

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

class LedgerTest : public ::testing::Test {
 protected:
  std::string csvPath() const { return dir / "exports/expenses.csv"; }
  TempDir dir;
  Processor proc{Settings{.baseDir = dir.path(), .apiKey = "k"}};
};

TEST_F(LedgerTest, FirstExpenseWritesHeaderAndRowAndCreatesTheFolder) {
  ASSERT_TRUE(proc.exportExpense(Expense("aaaaaaaaaaaa")));
  EXPECT_EQ(ReadTestFile(csvPath()),
            std::string(kHeader) +
                "aaaaaaaaaaaa,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
                "aaaaaaaaaaaa.pdf\n");
  struct stat st {};
  ASSERT_EQ(::stat(csvPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask(umask(0)));
}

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
  Document empty = Expense("b3");
  empty.Amount = empty.Vendor = empty.Date = "";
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
  std::string expected = kHeader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(proc.exportExpense(c.doc));
    expected += c.row;
    EXPECT_EQ(ReadTestFile(csvPath()), expected);
  }
}

TEST_F(LedgerTest, ExistingEmptyLedgerGetsNoHeader) {
  WriteTestFile(csvPath(), "");
  ASSERT_TRUE(proc.exportExpense(Expense("cccccccccccc")));
  EXPECT_EQ(ReadTestFile(csvPath()),
            "cccccccccccc,2025-03-04,\"ACME\",$12.50,receipt,\"Lunch.\",/data/store/"
            "cccccccccccc.pdf\n");
}

TEST_F(LedgerTest, LedgerThatCannotBeOpenedFailsWithItsPath) {
  std::filesystem::create_directories(csvPath());
  auto status = proc.exportExpense(Expense("dddddddddddd"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "open " + csvPath() + ": is a directory");
}

TEST_F(LedgerTest, ConcurrentFirstExportsWriteOneHeaderAndWholeRows) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      Document doc = Expense("id" + std::to_string(i));
      doc.Summary = std::string(5000, 'a' + static_cast<char>(i));
      EXPECT_TRUE(proc.exportExpense(doc));
    });
  }
  for (auto& t : threads) t.join();

  const std::string csv = ReadTestFile(csvPath());
  ASSERT_EQ(csv.rfind(kHeader, 0), 0u);
  EXPECT_EQ(csv.find(kHeader, 1), std::string::npos);
  for (int i = 0; i < kThreads; ++i) {
    const std::string row = "id" + std::to_string(i) + ",2025-03-04,\"ACME\",$12.50,receipt,\"" +
                            std::string(5000, 'a' + static_cast<char>(i)) + "\",/data/store/id" +
                            std::to_string(i) + ".pdf\n";
    EXPECT_NE(csv.find(row), std::string::npos) << "row " << i;
  }
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(sanitizeCategory(c.category), c.folder);
  }
}

}  // namespace
}  // namespace tessaly::processor
