/*
 * Checks, layer by layer, how a catalogue is made again from an archive's files. The record and
 * ledger tests write text with the real writers and expect the readers to give back the same
 * fields. On that rests RecoverDocument, which gets the files found for one ID already read and
 * decides which of them supplies each field, what stays unrecovered and which disagreements to
 * report. RebuildCatalogue is then run on a small archive on disk, where the files have to be
 * found first, and RebuildReason is asked when a start should rebuild at all. The helpers that
 * build documents, records, copies and rows are shared between the cases.
 */
#include "processor/rebuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/path.h"
#include "common/sha256.h"
#include "processor/ledger.h"
#include "processor/record.h"
#include "processor/store.h"
#include "processor/trash.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::WriteTestFile;

// The hash is the 12 characters of the ID and 52 zeros, 64 in all, the length of a SHA-256 in hex.
// It begins with the ID because a stored copy is held to be the document's own only when its hash
// gives that ID. The time has an offset other than UTC and no fraction, so a record can give it
// back exactly.
Document Paper(std::string id) {
  Document doc;
  doc.ID = std::move(id);
  doc.Hash = doc.ID + std::string(52, '0');
  doc.Filename = "scan.pdf";
  doc.Category = "receipt";
  doc.Summary = "Lunch.";
  doc.FullText = "Joe's Diner\nTotal 12.50";
  doc.PDFPath = "/data/store/" + doc.ID + ".pdf";
  doc.RecordPath = "/data/records/receipt/" + doc.ID + ".md";
  doc.ProcessedAt = *ParseRFC3339("2025-03-04T17:05:09+01:00");
  return doc;
}

// The fields a record holds, as RecordText writes them and ReadRecordText
// reads them back.
struct RecordFields {
  // Only what a record can give back is compared here. Hash, record path and the expense fields
  // are left out and have to be checked on their own.
  std::string ID, Filename, Category, Summary, FullText, PDFPath;
  std::string processedAt;
  bool operator==(const RecordFields&) const = default;
};

// The time is compared as text, so a reader that kept the instant but lost the +01:00 offset would
// fail.
RecordFields FieldsOf(const Document& doc) {
  return {doc.ID,
          doc.Filename,
          doc.Category,
          doc.Summary,
          doc.FullText,
          doc.PDFPath,
          FormatRFC3339Nano(doc.ProcessedAt)};
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails. Printing the fields
// as a vector of strings shows them quoted and escaped, so a lost line break or trailing space can
// be seen.
void PrintTo(const RecordFields& f, std::ostream* os) {
  *os << ::testing::PrintToString(std::vector<std::string>{f.ID, f.Filename, f.Category, f.Summary,
                                                           f.FullText, f.PDFPath, f.processedAt});
}

TEST(ReadRecordText, GivesBackWhatTheRecordWasWrittenWith) {
  struct Case {
    std::string name;
    std::function<void(Document&)> change;
  };
  // The texts imitate the record's own headings and field markers, so a reader that searches for
  // the first or last marker anywhere would split the record in the wrong place. The file name
  // case even carries a line with the right ID, which must stay part of the name.
  const std::vector<Case> cases = {
      {"plain", [](Document&) {}},
      {"empty texts",
       [](Document& d) {
         d.Summary.clear();
         d.FullText.clear();
         d.Category.clear();
       }},
      {"line breaks and headings in the full text",
       [](Document& d) { d.FullText = "\n\n## Summary\n\nx\n\n## Full Text\n\ny\n\n"; }},
      {"markers in the category",
       [](Document& d) { d.Category = "a  \n**Processed:** soon  \n**Stored PDF:** b"; }},
      {"markers in the file name",
       [](Document& d) { d.Filename = "x  \n**Category:** y\n\n**ID:** " + d.ID; }},
      {"non-ASCII", [](Document& d) { d.Filename = d.Category = d.Summary = "Café Zoë ✓"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = Paper("3f2a9c01b7de");
    c.change(doc);
    auto read = ReadRecordText(RecordText(doc), doc.ID);
    // Stops here on failure, as the lines below dereference the result.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(FieldsOf(*read), FieldsOf(doc));
    // A record holds neither the hash nor whether the paper is an expense. These stay at their
    // defaults until the stored copy and the ledger supply them.
    EXPECT_EQ(read->Hash, "");
    EXPECT_FALSE(read->IsExpense);
  }
}

TEST(ReadRecordText, KeepsTheTimeToTheSecondAndRefusesWhatIsNoRecord) {
  Document doc = Paper("3f2a9c01b7de");
  // The 481 milliseconds are lost in the record, so the time read back is 17:05:09 with no
  // fraction.
  doc.ProcessedAt.subseconds = std::chrono::milliseconds(481);
  auto read = ReadRecordText(RecordText(doc), doc.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(FormatRFC3339Nano(read->ProcessedAt), "2025-03-04T17:05:09+01:00");

  const std::string whole = RecordText(doc);
  struct Case {
    std::string name, text, error;
  };
  // Each text gets past the checks that would otherwise hide the one meant. The text cut before
  // its full text, for example, has a line feed added, or it would be reported as cut off. The
  // last case is a well-formed record, refused only because its ID is not the one asked for.
  const std::vector<Case> cases = {
      {"empty", "", "no title line"},
      {"garbage", "# garbage\n", "no ID line for 3f2a9c01b7de"},
      {"cut off", whole.substr(0, whole.size() - 5), "cut off: no line feed at the end"},
      {"cut before the full text", whole.substr(0, whole.find("## Full")) + "\n",
       "no full text heading"},
      {"another ID", RecordText(Paper("aaaaaaaaaaaa")), "no ID line for 3f2a9c01b7de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = ReadRecordText(c.text, doc.ID);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), c.error);
  }
}

TEST(ReadLedgerRows, GivesBackTheCellsTheLedgerWasWrittenWith) {
  TempDir dir;
  Ledger ledger(dir / "expenses.csv");
  std::vector<Document> docs;
  // The assertion leaves only the lambda, not the test. A failed export is still caught later,
  // because the document is already in docs and the row count then differs.
  auto add = [&](std::string id, std::string vendor, std::string amount, std::string summary) {
    Document doc = Paper(std::move(id));
    doc.IsExpense = true;
    doc.Vendor = std::move(vendor);
    doc.Amount = std::move(amount);
    doc.Summary = std::move(summary);
    // The date is not in ISO form, so the cell has to come back as the text it was and not as a
    // parsed date.
    doc.Date = "10.03.2025";
    docs.push_back(doc);
    ASSERT_TRUE(ledger.exportExpense(doc));
  };
  // Commas, quotes and a line break inside cells: a reader that splits at each comma or line feed
  // would give more rows or shifted columns.
  add("aaaaaaaaaaa1", "Joe's \"Diner\", Main St", "$12.50", "Lunch,\nwith a line break.");
  // Cells that begin with =, +, - or @ are ones a spreadsheet may take for formulas. Whatever the
  // ledger does to them on writing, the reader has to give back the plain text, and a true amount
  // such as -12.50 must keep its sign.
  add("aaaaaaaaaaa2", "=HYPERLINK(\"x\")", "-12.50", "+SUM(1;2)");
  add("aaaaaaaaaaa3", "", "-2+3", "@here");
  add("aaaaaaaaaaa4", "Café Zoë", "1.234,56 EUR", "");

  const std::vector<LedgerRow> rows = ReadLedgerRows(testing::ReadTestFile(dir / "expenses.csv"));
  // Guards the indexing below, and shows that the header line is not returned as a row.
  ASSERT_EQ(rows.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const Document& doc = docs[i];
    EXPECT_EQ(rows[i], (LedgerRow{doc.ID, doc.Date, doc.Vendor, doc.Amount, doc.Category,
                                  doc.Summary, doc.PDFPath}));
  }
  // A short row, a row without an ID and one without its last line feed.
  EXPECT_THAT(ReadLedgerRows("id,date\nb1,2025\n,x,y\nb2,d,\"v\",a,c,s,p"),
              ElementsAre(LedgerRow{.id = "b1", .date = "2025"},
                          LedgerRow{"b2", "d", "v", "a", "c", "s", "p"}));
}

// One case of RecoverDocument: the files found for an ID, and what they give.
struct RecoverCase {
  std::string name;
  ArchiveFiles files;
  std::optional<Document> doc;  // nothing: not listed
  // Both lists are compared in order, so the order in which RecoverDocument reports fields and
  // problems is part of what is expected.
  std::vector<std::string> unrecovered, problems;
};

// Nothing is written under this path. It only has to give the same paths in the inputs, the
// expected documents and the problem texts.
constexpr char kBase[] = "/data";
constexpr char kId[] = "3f2a9c01b7de";

// The record goes through its text form, so it carries just what a real one would: no hash, vendor
// or analysis, even if the document has them. The modified time matters only where an ID has
// several records, as with 5 and 9 below, where 9 wins.
FoundRecord RecordOf(const Document& doc, int64_t modified = 1) {
  return {RecordPath(kBase, doc.Category, doc.ID), ReadRecordText(RecordText(doc), doc.ID),
          modified};
}

// The hash is passed apart from the document so that a case can have a copy whose content does not
// match its ID.
FoundCopy CopyOf(const Document& doc, std::string hash) {
  return {StorePath(kBase, doc.ID, ".pdf"), std::move(hash)};
}

// Makes a row whatever IsExpense says; it is the presence of a row that makes the recovered
// document an expense.
LedgerRow RowOf(const Document& doc) {
  return {doc.ID, doc.Date, doc.Vendor, doc.Amount, doc.Category, doc.Summary, doc.PDFPath};
}

TEST(RecoverDocument, TakesEachFieldFromTheFileThatHoldsIt) {
  Document archived = Paper(kId);
  archived.PDFPath = StorePath(kBase, kId, ".pdf");
  archived.RecordPath = RecordPath(kBase, "receipt", kId);
  Document expense = archived;
  expense.IsExpense = true;
  expense.Vendor = "Joe's Diner";
  expense.Amount = "$12.50";
  expense.Date = "2025-03-04";
  // No record, copy or ledger row holds the analysis. The cases built from those files expect it
  // empty, and only the journal's document brings it back.
  expense.Analysis = "builtin";
  const std::string hash = archived.Hash;
  Document renamed = archived;
  renamed.Category = "tax";
  renamed.RecordPath = RecordPath(kBase, "tax", kId);

  // Takes the document by value, so the shared originals stay unchanged from case to case.
  auto without = [](Document doc, std::function<void(Document&)> drop) {
    drop(doc);
    return doc;
  };
  // What a document whose record is not to be had loses: the fields only a
  // record holds, and the record's place, which names no category then.
  auto onlyARecordHolds = [](Document& d) {
    d.Filename = d.Category = d.Summary = d.FullText = "";
    d.ProcessedAt = {};
    d.RecordPath = RecordPath(kBase, "", kId);
  };
  // The journal's document comes before all files, and the record before the ledger. A ledger row
  // fills in for a missing record where it can: with a row, only filename, processed_at and
  // full_text are lost, while without one category and summary go too, and so do amount, vendor
  // and date. A copy with the wrong hash or an unreadable one costs the document its hash, but not
  // its place in the catalogue.
  const std::vector<RecoverCase> cases = {
      {"record, copy and ledger row",
       {.records = {RecordOf(expense)},
        .ledger = RowOf(expense),
        .copies = {CopyOf(expense, hash)}},
       without(expense, [](Document& d) { d.Analysis.clear(); }),
       {},
       {}},
      {"no ledger row: no expense, its other fields unknown",
       {.records = {RecordOf(archived)}, .copies = {CopyOf(archived, hash)}},
       archived,
       {"amount", "vendor", "date"},
       {}},
      {"record without a copy",
       {.records = {RecordOf(expense)}, .ledger = RowOf(expense)},
       without(expense,
               [](Document& d) {
                 // Only the stored copy gives the hash, so it is lost here although record and row
                 // are both present.
                 d.Hash.clear();
                 d.Analysis.clear();
               }),
       {"hash"},
       {"no stored copy"}},
      {"copy without a record or row",
       {.copies = {CopyOf(archived, hash)}},
       without(archived, onlyARecordHolds),
       {"filename", "processed_at", "full_text", "amount", "vendor", "date", "category", "summary"},
       {"no record"}},
      {"copy and ledger row without a record",
       {.ledger = RowOf(expense), .copies = {CopyOf(expense, hash)}},
       without(expense,
               [](Document& d) {
                 // Category and summary are kept, since the ledger row holds them, and with the
                 // category the record's path is known too.
                 d.Filename = d.FullText = d.Analysis = "";
                 d.ProcessedAt = {};
               }),
       {"filename", "processed_at", "full_text"},
       {"no record"}},
      {"a copy whose content does not give its ID",
       {.records = {RecordOf(archived)}, .copies = {CopyOf(archived, std::string(64, 'e'))}},
       without(archived, [](Document& d) { d.Hash.clear(); }),
       {"amount", "vendor", "date", "hash"},
       {"its stored copy /data/store/3f2a9c01b7de.pdf does not give its ID (SHA-256 " +
        std::string(64, 'e') + ")"}},
      {"a copy that cannot be read",
       {.records = {RecordOf(archived)},
        .copies = {{StorePath(kBase, kId, ".pdf"), Fail("read x: input/output error")}}},
       without(archived, [](Document& d) { d.Hash.clear(); }),
       {"amount", "vendor", "date", "hash"},
       {"its stored copy /data/store/3f2a9c01b7de.pdf cannot be read: read x: input/output "
        "error"}},
      {"two records: the newer is taken",
       {.records = {RecordOf(archived, 5), RecordOf(renamed, 9)},
        .copies = {CopyOf(archived, hash)}},
       renamed,
       {"amount", "vendor", "date"},
       {"2 records; the newest, /data/records/tax/3f2a9c01b7de.md, is taken"}},
      {"a record that cannot be read beside a copy",
       {.records = {{RecordPath(kBase, "receipt", kId), Fail("no title line"), 1}},
        .copies = {CopyOf(archived, hash)}},
       without(archived, onlyARecordHolds),
       {"filename", "processed_at", "full_text", "amount", "vendor", "date", "category", "summary"},
       {"its record /data/records/receipt/3f2a9c01b7de.md cannot be read: no title line"}},
      {"the ledger and the record disagree: the record is taken",
       {.records = {RecordOf(expense)},
        .ledger = RowOf(without(expense, [](Document& d) { d.Category = "old"; })),
        .copies = {CopyOf(expense, hash)}},
       without(expense, [](Document& d) { d.Analysis.clear(); }),
       {},
       {"the ledger's category differs from the record's"}},
      {"only a ledger row",
       {.ledger = RowOf(expense)},
       without(expense,
               [](Document& d) {
                 // One ledger row is enough to list a document, with its PDF path from the row and
                 // the two absent files reported as problems.
                 d.Hash = d.Filename = d.FullText = d.Analysis = "";
                 d.ProcessedAt = {};
               }),
       {"filename", "processed_at", "full_text", "hash"},
       {"no record", "no stored copy"}},
      {"in the trash", {.inTrash = true}, std::nullopt, {}, {}},
      {"its paper waits in the inbox",
       {.records = {RecordOf(archived)}, .copies = {CopyOf(archived, hash)}, .inInbox = true},
       std::nullopt,
       {},
       {"its paper waits in the inbox, and is archived again"}},
      {"in the trash, its delete cut off before the record moved",
       {.records = {RecordOf(archived)}, .inTrash = true},
       std::nullopt,
       {},
       {"in the trash, but a record is still among the records"}},
      {"in the trash and archived again",
       {.records = {RecordOf(archived)}, .copies = {CopyOf(archived, hash)}, .inTrash = true},
       archived,
       {"amount", "vendor", "date"},
       {}},
      {"the journal's document, whole",
       {.journalled = true,
        .journal = std::make_shared<Document>(expense),
        .records = {RecordOf(archived)},
        .copies = {CopyOf(expense, hash)}},
       expense,
       {},
       {}},
      {"the journal's document without its files",
       {.journalled = true, .journal = std::make_shared<Document>(expense)},
       expense,
       {},
       {"no stored copy", "no record"}},
      {"removed by the journal", {.journalled = true, .inTrash = true}, std::nullopt, {}, {}},
  };
  // The trash cases turn on what else is found. Alone, or with only a record left behind, a
  // trashed document is not listed; with both a record and a copy it counts as archived again and
  // is listed without a problem. A paper waiting in the inbox is not listed even when both are
  // there.
  for (const RecoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    // In these inputs, journalled with a document means the journal last put it, and journalled
    // without one means the journal removed it.
    const RecoveredDocument got = RecoverDocument(kBase, kId, c.files);
    // Once both sides agree on this, got.doc can be dereferenced whenever a document is expected.
    ASSERT_EQ(got.doc.has_value(), c.doc.has_value());
    if (c.doc) {
      const Document& d = *got.doc;
      EXPECT_EQ(FieldsOf(d), FieldsOf(*c.doc));
      EXPECT_EQ(d.Hash, c.doc->Hash);
      EXPECT_EQ(d.RecordPath, c.doc->RecordPath);
      EXPECT_EQ(d.IsExpense, c.doc->IsExpense);
      EXPECT_EQ(
          std::vector<std::string>({d.Amount, d.Vendor, d.Date, d.Analysis}),
          std::vector<std::string>({c.doc->Amount, c.doc->Vendor, c.doc->Date, c.doc->Analysis}));
    }
    EXPECT_EQ(got.unrecovered, c.unrecovered);
    EXPECT_EQ(got.problems, c.problems);
  }
}

// The files of a small archive, each kind read once: records in the records
// folder and in category folders, the ledger, the copies, the trash.
TEST(RebuildCatalogue, ReadsEveryKindOfFileOfTheArchive) {
  TempDir dir;
  const std::string base = dir.path();
  // The ID is the first 12 characters of the content's SHA-256, so the copy written here really
  // gives its ID. The ledger is not touched, so an expense has to be exported separately.
  auto archive = [&](const std::string& content, std::string category, bool expense) {
    Document doc;
    doc.Hash = Sha256Hex(content);
    doc.ID = doc.Hash.substr(0, 12);
    doc.Filename = content + ".pdf";
    doc.Category = std::move(category);
    doc.Summary = "About " + content;
    doc.FullText = content;
    doc.ProcessedAt = *ParseRFC3339("2025-03-04T17:05:09Z");
    doc.PDFPath = StorePath(base, doc.ID, ".pdf");
    doc.RecordPath = RecordPath(base, doc.Category, doc.ID);
    doc.IsExpense = expense;
    if (expense) doc.Vendor = "Vendor of " + content;
    WriteTestFile(doc.PDFPath, content);
    // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion can only
    // return void.
    EXPECT_TRUE(WriteRecord(doc.RecordPath, doc));
    return doc;
  };
  Ledger ledger(JoinPath({base, "exports", "expenses.csv"}));
  const Document plain = archive("plain", "letter", false);
  const Document uncategorised = archive("uncategorised", "", false);
  const Document expense = archive("expense", "receipt", true);
  ASSERT_TRUE(ledger.exportExpense(expense));
  Document trashed = archive("trashed", "letter", false);
  Trash trash(JoinPath({base, "trash"}));
  ASSERT_TRUE(trash.Write({std::make_shared<Document>(trashed), Timestamp::Now()}));
  // Moved and not copied, so the store and the records hold nothing more of this document. It must
  // count under trash alone.
  std::filesystem::rename(trashed.PDFPath, trash.CopyOf(trashed.ID, ".pdf"));
  std::filesystem::rename(trashed.RecordPath, trash.RecordOf(trashed.ID));
  // What is no copy or record is passed over.
  WriteTestFile(base + "/store/notes.txt", "x");
  // The name begins with a real ID. If it were taken for a copy, the count of copies would be 5
  // and not 4.
  WriteTestFile(base + "/store/" + plain.ID + ".pdf.tmp-1-1", "x");
  WriteTestFile(base + "/records/letter/README.md", "x");

  // The date and analysis are set after the record is written, and the paper is no expense, so no
  // file holds them. Finding both in the result shows that the journal's document was taken whole.
  Document journalled = archive("journalled", "letter", false);
  journalled.Analysis = "builtin";
  journalled.Date = "2025-03-10";
  const RebuiltCatalogue rebuilt = RebuildCatalogue(
      base, {{journalled.ID, std::make_shared<Document>(journalled)}}, "the index is missing");

  std::vector<std::string> ids;
  for (const DocumentRef& doc : rebuilt.docs) ids.push_back(doc->ID);
  std::vector<std::string> expected = {plain.ID, uncategorised.ID, expense.ID, journalled.ID};
  std::sort(expected.begin(), expected.end());
  // The IDs are compared as returned, so the catalogue must come in ID order, with no duplicate.
  EXPECT_EQ(ids, expected);
  // The type is spelled out because journalled is not const: its address has another type than the
  // rest, and a bare braced list would not compile.
  for (const Document* want :
       std::initializer_list<const Document*>{&plain, &uncategorised, &expense, &journalled}) {
    SCOPED_TRACE(want->Filename);
    auto got = std::find_if(rebuilt.docs.begin(), rebuilt.docs.end(),
                            [&](const DocumentRef& d) { return d->ID == want->ID; });
    ASSERT_NE(got, rebuilt.docs.end());
    EXPECT_EQ(FieldsOf(**got), FieldsOf(*want));
    EXPECT_EQ((*got)->Hash, want->Hash);
    EXPECT_EQ((*got)->RecordPath, want->RecordPath);
    EXPECT_EQ((*got)->IsExpense, want->IsExpense);
    EXPECT_EQ((*got)->Vendor, want->Vendor);
    EXPECT_EQ((*got)->Date, want->Date);
    EXPECT_EQ((*got)->Analysis, want->Analysis);
  }
  const RebuildReport& report = rebuilt.report;
  EXPECT_EQ(report.reason, "the index is missing");
  EXPECT_EQ(report.documents, 4u);
  // The journalled document counts under journal and also under records and copies, as its files
  // are there too: plain, uncategorised, expense and journalled make 4 of each.
  EXPECT_EQ(report.from,
            (RebuildSources{.records = 4, .ledgerRows = 1, .copies = 4, .journal = 1, .trash = 1}));
  EXPECT_THAT(report.disagreements, IsEmpty());
  std::vector<std::string> unrecovered;
  for (const RebuildReport::Fields& fields : report.unrecovered) unrecovered.push_back(fields.id);
  std::vector<std::string> withoutRow = {plain.ID, uncategorised.ID};
  std::sort(withoutRow.begin(), withoutRow.end());
  // The expense has its ledger row and the journalled document came whole, so only the other two
  // lack amount, vendor and date.
  EXPECT_EQ(unrecovered, withoutRow);
}

}  // namespace
}  // namespace tessaly::processor

namespace tessaly::processor {
namespace {

TEST(RebuildReason, AnUnreadableIndexOrAMissingOneBesideCopiesIsRebuilt) {
  using File = IndexLoad::File;
  struct Case {
    File index;
    bool copies, journalFromTheStart;
    // Empty means that no rebuild is made.
    std::optional<std::string> reason;
  };
  // A journal that goes back to the first change makes a rebuild needless only when the index is
  // missing. Beside an unreadable index the rebuild is still made, as the third case shows.
  const Case cases[] = {
      {File::kRead, true, false, std::nullopt},
      {File::kUnreadable, false, false, std::nullopt},  // nothing to rebuild from
      {File::kUnreadable, true, true, "the index file cannot be read: EOF"},
      {File::kMissing, true, false, "the index file is missing"},
      {File::kMissing, false, false, std::nullopt},  // a new archive
      {File::kMissing, true, true, std::nullopt},    // the journal holds every change
  };
  for (const Case& c : cases) {
    // Packs the three inputs into one number that differs for each combination: copies adds 2 and
    // a journal from the start adds 1 to four times the index state.
    SCOPED_TRACE(static_cast<int>(c.index) * 4 + c.copies * 2 + c.journalFromTheStart);
    // The error text is set in every case, so the missing-index case also shows that it appears
    // only in the reason for an unreadable one.
    const IndexLoad load{.index = c.index, .unreadable = "EOF"};
    EXPECT_EQ(RebuildReason(load, c.copies, c.journalFromTheStart), c.reason);
  }
}

}  // namespace
}  // namespace tessaly::processor
