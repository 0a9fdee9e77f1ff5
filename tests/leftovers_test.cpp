// The stored copies and records that uploads cut off before their document
// was catalogued leave behind: which are found, and their removal at start.
#include "processor/leftovers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "processor/journal.h"
#include "processor/processor.h"
#include "processor/record.h"
#include "processor/store.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::LogCapture;
using testing::OpenProcessor;
using testing::TempDir;
using testing::WriteTestFile;

constexpr char kBase[] = "/data";
constexpr char kId[] = "3f2a9c01b7de";

TEST(IsUnnamed, OnlyTheCopyAndRecordWhereTheDocumentKeepsThemAreNamed) {
  Document doc;
  doc.ID = kId;
  doc.Category = "Tax";
  doc.PDFPath = StorePath(kBase, kId, ".pdf");
  doc.RecordPath = RecordPath(kBase, "Tax", kId);
  Document elsewhere = doc;  // an archive copied from another home
  elsewhere.PDFPath = StorePath("/old/home", kId, ".pdf");
  elsewhere.RecordPath = RecordPath("/old/home", "Tax", kId);
  struct Case {
    std::string name;
    std::string path;
    bool isCopy;
    const Document* doc;
    bool spared, unnamed;
    bool ownInPlace = true;
  };
  const std::vector<Case> cases = {
      {"its copy", doc.PDFPath, true, &doc, false, false},
      {"its record", doc.RecordPath, false, &doc, false, false},
      {"copy of a document copied from elsewhere", doc.PDFPath, true, &elsewhere, false, false},
      {"record of a document copied from elsewhere", doc.RecordPath, false, &elsewhere, false,
       false},
      {"no document", doc.PDFPath, true, nullptr, false, true},
      {"no document: its record", doc.RecordPath, false, nullptr, false, true},
      {"a copy of another type", StorePath(kBase, kId, ".png"), true, &doc, false, true},
      {"a record in another category's folder", RecordPath(kBase, "old", kId), false, &doc, false,
       true},
      {"a change under way or the trash", doc.PDFPath, true, nullptr, true, false},
      {"the same for a record", RecordPath(kBase, "old", kId), false, &doc, true, false},
      {"a copy of another type when its own is missing: maybe the last",
       StorePath(kBase, kId, ".png"), true, &doc, false, false, false},
      {"a record elsewhere when its own is missing", RecordPath(kBase, "old", kId), false, &doc,
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> spared =
        c.spared ? std::set<std::string>{kId} : std::set<std::string>{};
    EXPECT_EQ(IsUnnamed(kBase, {kId, c.path, 0}, c.isCopy, c.doc, c.ownInPlace, spared), c.unnamed);
  }
}

TEST(RemoveUnnamedFiles, AStartRemovesWhatUploadsCutOffLeftAndNothingElse) {
  TempDir dir;
  const std::string base = dir.path();
  std::string named, trashed;
  {
    std::unique_ptr<Processor> proc = OpenProcessor(base);
    ASSERT_NE(proc, nullptr);
    for (const char* name : {"kept.pdf", "trashed.pdf"}) {
      WriteTestFile(base + "/inbox/" + name, std::string("%PDF ") + name + "\n%%EOF\n");
      ASSERT_TRUE(proc->ProcessFile(base + "/inbox/" + name));
    }
    for (const DocumentRef& doc : proc->ListDocuments()) {
      (doc->Filename == "kept.pdf" ? named : trashed) = doc->ID;
    }
    ASSERT_TRUE(proc->DeleteDocument(trashed));
  }
  const DocumentRef doc = [&] {
    std::unique_ptr<Processor> proc = OpenProcessor(base);
    return proc->GetDocument(named);
  }();
  ASSERT_NE(doc, nullptr);
  // Cut off uploads: a copy and its record, an empty copy alone, a record of
  // the catalogued document in a folder it left.
  const std::vector<std::string> leftovers = {
      StorePath(base, "0123456789ab", ".pdf"), RecordPath(base, "other", "0123456789ab"),
      StorePath(base, "0123456789ac", ".png"), RecordPath(base, "old", named)};
  for (const std::string& path : leftovers) WriteTestFile(path, path.ends_with(".png") ? "" : "x");
  // Left to their own recovery: a change under way, and the trash's ID.
  const std::vector<std::string> spared = {StorePath(base, "0123456789ad", ".pdf"),
                                           RecordPath(base, "other", "0123456789ad"),
                                           StorePath(base, trashed, ".pdf")};
  for (const std::string& path : spared) WriteTestFile(path, "x");
  ASSERT_TRUE(Journal(base + "/index/changes").Mark({.id = "0123456789ad"}));
  // Not the service's: passed over.
  const std::string other = base + "/store/notes.txt";
  WriteTestFile(other, "mine");

  LogCapture log;
  std::unique_ptr<Processor> proc = OpenProcessor(base);
  ASSERT_NE(proc, nullptr);
  for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : spared) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(doc->PDFPath));
  EXPECT_TRUE(fs::exists(doc->RecordPath));
  EXPECT_THAT(log.messages(),
              Contains("Removed a stored copy that no document names: " + leftovers[0]));
  EXPECT_THAT(log.messages(),
              Contains("Removed 2 stored copies and 2 records that no document names, left by "
                       "uploads cut off before they were archived"));
  EXPECT_NE(proc->GetDocument(named), nullptr);
}

}  // namespace
}  // namespace tessaly::processor
