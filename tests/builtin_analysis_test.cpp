// The built-in analysis over papers drawn at test time (tests/support/papers.h):
// the fields it finds in each form and language, a blank page, a file it
// cannot read, and what it learns from the archive: a vendor and category
// corrected in the archive are what the next paper of that vendor gets.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/fold.h"
#include "common/sha256.h"
#include "processor/amount.h"
#include "processor/builtin/builtin_analyzer.h"
#include "processor/builtin/page_reader.h"
#include "processor/processor.h"
#include "processor/store.h"
#include "render/page_image.h"
#include "tests/support/eventually.h"
#include "tests/support/page_files.h"
#include "tests/support/papers.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using processor::KimiResult;
using processor::builtin::ArchiveKnowledge;
using processor::builtin::BuiltinAnalyzer;

// The first paper of `kind`, `language` and `form` from seed `seed` on that
// `wanted` accepts.
Paper FirstPaper(const std::string& kind, const std::string& language, PaperForm form,
                 const std::function<bool(const Paper&)>& wanted, unsigned seed = 1) {
  for (;; ++seed) {
    Paper paper = MakePaper(kind, language, form, seed);
    if (wanted(paper)) return paper;
  }
}
bool Any(const Paper&) { return true; }

Result<KimiResult> AnalyzeFile(const processor::Analyzer& analyzer, const std::string& path) {
  auto file = FileReader::Open(path);
  if (!file) return tessaly::unexpected(file.error());
  return analyzer.Analyze(*file, processor::MediaTypeOf(path));
}

void ExpectFields(const Paper& paper, const KimiResult& found) {
  SCOPED_TRACE(paper.name + (paper.upsideDown ? " (upside down)" : "") + "\n" + found.FullText);
  EXPECT_EQ(found.Category, paper.category);
  EXPECT_EQ(found.IsExpense, paper.isExpense);
  if (paper.isExpense) {
    auto amount = processor::ReadAmount(found.Amount),
         expected = processor::ReadAmount(paper.amount);
    ASSERT_TRUE(amount.has_value()) << found.Amount;
    EXPECT_EQ(amount->thousandths, expected->thousandths) << found.Amount;
    EXPECT_EQ(amount->code(), expected->code()) << found.Amount;
  } else {
    EXPECT_EQ(found.Amount, "");
  }
  // Tesseract may read a capital's accent or not ("Électricité", "Electricité").
  EXPECT_EQ(FoldText(found.Vendor), FoldText(paper.vendor)) << found.Vendor;
  EXPECT_EQ(found.Date, paper.date);
  EXPECT_TRUE(!found.Vendor.empty() && found.Summary.find(found.Vendor) != std::string::npos)
      << found.Summary;
  EXPECT_TRUE(found.Parsed);
}

TEST(BuiltinAnalysisTest, FindsTheFieldsOfEachFormAndLanguage) {
  const Paper papers[] = {
      // A text layer, its total on the second page after a long table.
      FirstPaper("invoice", "de", PaperForm::kTextPdf,
                 [](const Paper& p) { return p.totalOnLaterPage; }),
      FirstPaper("receipt", "fr", PaperForm::kScanPdf, Any),
      FirstPaper("utility bill", "en", PaperForm::kPhotoJpeg,
                 [](const Paper& p) { return p.upsideDown; }),
      FirstPaper("medical letter", "de", PaperForm::kPhotoPng, Any),
      FirstPaper("bank statement", "fr", PaperForm::kTextPdf, Any),
      FirstPaper("tax", "en", PaperForm::kScanPdf, Any),
  };
  TempDir dir;
  BuiltinAnalyzer analyzer({}, std::make_shared<ArchiveKnowledge>());
  for (const Paper& paper : papers) {
    const std::string path = dir / paper.name;
    ASSERT_TRUE(WritePaper(paper, path)) << paper.name;
    Result<KimiResult> found = AnalyzeFile(analyzer, path);
    ASSERT_TRUE(found) << paper.name << ": " << found.error().text();
    ExpectFields(paper, *found);
  }
  EXPECT_TRUE(papers[0].totalOnLaterPage);
  EXPECT_TRUE(papers[2].upsideDown);
}

// A paper is drawn alike each time, its grain too: what is read on it, and
// whether the tests of it pass, is the same in every run.
TEST(BuiltinAnalysisTest, APaperIsDrawnAlikeEachTime) {
  TempDir dir;
  for (PaperForm form : {PaperForm::kScanPdf, PaperForm::kPhotoJpeg, PaperForm::kPhotoPng}) {
    const Paper paper = MakePaper("receipt", "fr", form, 1);
    SCOPED_TRACE(paper.name);
    std::vector<render::Raster> drawn;
    for (const std::string copy : {"first-", "second-"}) {
      const std::string path = dir / (copy + paper.name);
      ASSERT_TRUE(WritePaper(paper, path));
      Result<render::Raster> raster = render::RenderPage(path, 0, {.dpi = 200, .gray = true});
      ASSERT_TRUE(raster) << raster.error().text();
      drawn.push_back(std::move(*raster));
    }
    EXPECT_EQ(drawn[0].width, drawn[1].width);
    EXPECT_EQ(drawn[0].height, drawn[1].height);
    EXPECT_TRUE(drawn[0].pixels == drawn[1].pixels);
  }
}

TEST(BuiltinAnalysisTest, PapersReadOnSeveralThreadsAtOnceGetTheirOwnFields) {
  TempDir dir;
  std::vector<Paper> papers;
  for (const char* language : {"en", "de", "fr"}) {
    papers.push_back(FirstPaper("invoice", language, PaperForm::kScanPdf, Any));
    ASSERT_TRUE(WritePaper(papers.back(), dir / papers.back().name));
  }
  BuiltinAnalyzer analyzer({}, std::make_shared<ArchiveKnowledge>());
  // Each paper twice, all at once: the engines are shared out and reused.
  std::vector<Result<KimiResult>> found(2 * papers.size(), Fail("not read"));
  std::vector<std::thread> readers;
  for (size_t i = 0; i < found.size(); ++i) {
    readers.emplace_back(
        [&, i] { found[i] = AnalyzeFile(analyzer, dir / papers[i % papers.size()].name); });
  }
  for (std::thread& reader : readers) reader.join();
  for (size_t i = 0; i < found.size(); ++i) {
    ASSERT_TRUE(found[i]) << found[i].error().text();
    ExpectFields(papers[i % papers.size()], *found[i]);
  }
  // Read at the same time as others, a paper is read as it is each time.
  for (size_t i = 0; i < papers.size(); ++i) {
    EXPECT_EQ(found[i]->FullText, found[i + papers.size()]->FullText) << papers[i].name;
  }
}

// Beyond the bound on pages read at once, a reading waits its turn, asleep,
// and the engines in being never outnumber the bound: here two turns are held
// while papers of both kinds of page (a scan PDF's, a photo's) are read on
// five threads, which all wait until the turns are given back.
TEST(BuiltinAnalysisTest, NoMorePagesAreReadAtOnceThanTheBound) {
  using processor::builtin::CurrentReadingFigures;
  using processor::builtin::ReadingTurn;
  using processor::builtin::SetPagesReadAtOnce;
  struct Bound {
    Bound() { SetPagesReadAtOnce(2); }
    ~Bound() { SetPagesReadAtOnce(before); }
    int before = processor::builtin::PagesReadAtOnce();
  } bound;
  TempDir dir;
  std::vector<Paper> papers;
  for (const char* language : {"en", "de", "fr"}) {
    papers.push_back(FirstPaper("invoice", language, PaperForm::kScanPdf, Any));
    papers.push_back(FirstPaper("receipt", language, PaperForm::kPhotoJpeg, Any));
  }
  papers.pop_back();
  for (const Paper& paper : papers) ASSERT_TRUE(WritePaper(paper, dir / paper.name));
  BuiltinAnalyzer analyzer({}, std::make_shared<ArchiveKnowledge>());

  auto held = std::make_unique<std::vector<std::unique_ptr<ReadingTurn>>>();
  for (int i = 0; i < 2; ++i) held->push_back(std::make_unique<ReadingTurn>());
  std::vector<Result<KimiResult>> found(papers.size(), Fail("not read"));
  std::atomic<int> done = 0;
  std::vector<std::thread> readers;
  for (size_t i = 0; i < papers.size(); ++i) {
    readers.emplace_back([&, i] {
      found[i] = AnalyzeFile(analyzer, dir / papers[i].name);
      ++done;
    });
  }
  const int readerCount = static_cast<int>(papers.size());
  EXPECT_TRUE(Eventually([&] { return CurrentReadingFigures().waiting == readerCount; }));
  EXPECT_EQ(done, 0);
  held.reset();
  for (std::thread& reader : readers) reader.join();

  for (size_t i = 0; i < papers.size(); ++i) {
    ASSERT_TRUE(found[i]) << found[i].error().text();
    ExpectFields(papers[i], *found[i]);
  }
  const auto figures = CurrentReadingFigures();
  EXPECT_EQ(figures.held, 0);
  EXPECT_EQ(figures.waiting, 0);
  EXPECT_EQ(figures.mostHeld, 2);
  EXPECT_EQ(figures.mostEngineSets, 2);
  EXPECT_EQ(figures.engineSets, 2);  // kept for the next readings
  // A lower bound lets go of the idle engines beyond it.
  SetPagesReadAtOnce(1);
  EXPECT_EQ(CurrentReadingFigures().engineSets, 1);
}

// A scanner's multi-page TIFF is read page by page, and photos as a phone
// (HEIC) and a web page (WebP) save them are read as a PNG is.
TEST(BuiltinAnalysisTest, ReadsTheFormatsOfPhonesAndScanners) {
  TempDir dir;
  const Paper scan = FirstPaper("invoice", "en", PaperForm::kScanPdf,
                                [](const Paper& p) { return p.totalOnLaterPage; });
  ASSERT_TRUE(WritePaper(scan, dir / "scan.pdf"));
  std::vector<render::Raster> pages;
  for (int page = 0; page < render::PageCount(dir / "scan.pdf").value_or(0); ++page) {
    Result<render::Raster> raster =
        render::RenderPage(dir / "scan.pdf", page, {.dpi = 300, .gray = true});
    ASSERT_TRUE(raster) << raster.error().text();
    pages.push_back(std::move(*raster));
  }
  ASSERT_GE(pages.size(), 2u);
  WriteTestTiff(dir / "scan.tif", pages);

  const Paper photo = FirstPaper("receipt", "de", PaperForm::kPhotoPng, Any);
  ASSERT_TRUE(WritePaper(photo, dir / "photo.png"));
  Result<render::Raster> shot = render::RenderPage(dir / "photo.png", 0, {});
  ASSERT_TRUE(shot) << shot.error().text();
  WriteTestImage(dir / "photo.heic[Q=90]", *shot);
  WriteTestImage(dir / "photo.webp[Q=90]", *shot);

  BuiltinAnalyzer analyzer({}, std::make_shared<ArchiveKnowledge>());
  for (const auto& [name, paper] : {std::pair{"scan.tif", scan}, std::pair{"photo.heic", photo},
                                    std::pair{"photo.webp", photo}}) {
    SCOPED_TRACE(name);
    Result<KimiResult> found = AnalyzeFile(analyzer, dir / name);
    ASSERT_TRUE(found) << found.error().text();
    ExpectFields(paper, *found);
  }
}

TEST(BuiltinAnalysisTest, BytesInMemoryAreReadAsAFileIs) {
  TempDir dir;
  const Paper paper = FirstPaper("invoice", "en", PaperForm::kTextPdf, Any);
  ASSERT_TRUE(WritePaper(paper, dir / paper.name));
  BuiltinAnalyzer analyzer({}, std::make_shared<ArchiveKnowledge>());
  const std::string bytes = ReadTestFile(dir / paper.name);
  Result<KimiResult> found = analyzer.Analyze(bytes, "application/pdf");
  ASSERT_TRUE(found) << found.error().text();
  ExpectFields(paper, *found);
}

// A PDF of one white page, and a white PNG.
void WriteBlankPages(const std::string& pdf, const std::string& png) {
  cairo_surface_t* page = cairo_pdf_surface_create(pdf.c_str(), 595, 842);
  cairo_t* cr = cairo_create(page);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(page);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 800, 1100);
  cr = cairo_create(image);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(image, png.c_str());
  cairo_surface_destroy(image);
}

TEST(BuiltinAnalysisTest, ABlankPageIsOtherWithoutText) {
  TempDir dir;
  WriteBlankPages(dir / "blank.pdf", dir / "blank.png");
  BuiltinAnalyzer analyzer({}, std::make_shared<ArchiveKnowledge>());
  for (const std::string name : {"blank.pdf", "blank.png"}) {
    Result<KimiResult> found = AnalyzeFile(analyzer, dir / name);
    ASSERT_TRUE(found) << name << ": " << found.error().text();
    EXPECT_EQ(found->Category, "other") << name;
    EXPECT_EQ(found->FullText.find_first_not_of(" \n\f"), std::string::npos) << name;
    EXPECT_EQ(found->Summary, "Blank page.") << name;
    EXPECT_FALSE(found->IsExpense) << name;
  }
}

TEST(BuiltinAnalysisTest, AFileItCannotReadFailsForGood) {
  TempDir dir;
  struct Case {
    std::string name, content, reason;
  } cases[] = {
      {"scan.pdf", "%PDF-1.4\nnot a document\n%%EOF\n",
       "cannot read the document: cannot read " + dir.path() + "/scan.pdf as a PDF"},
      {"photo.png", "\x89PNG\r\n\x1a\nnot an image IEND\xae\x42\x60\x82",
       "cannot read the document: cannot render " + dir.path() + "/photo.png page 0"},
  };
  BuiltinAnalyzer analyzer({}, std::make_shared<ArchiveKnowledge>());
  for (const Case& c : cases) {
    WriteTestFile(dir / c.name, c.content);
    Result<KimiResult> found = AnalyzeFile(analyzer, dir / c.name);
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(found.error().text().starts_with(c.reason)) << found.error().text();
    EXPECT_FALSE(found.error().mayPass()) << c.name;
  }
}

// A processor over `baseDir` that reads papers on this machine, and the
// knowledge its analysis learns.
struct BuiltinArchive {
  std::shared_ptr<ArchiveKnowledge> knowledge;
  Result<std::unique_ptr<processor::Processor>> opened;
};

BuiltinArchive OpenBuiltin(const std::string& baseDir) {
  auto builtin = processor::builtin::NewBuiltinAnalysis({});
  return {.knowledge = builtin.knowledge,
          .opened = processor::Processor::Open({.baseDir = baseDir,
                                                .analyzer = std::move(builtin.analyzer),
                                                .knowledge = builtin.knowledge})};
}

// A paper the built-in analysis cannot read is reported as its failure, not
// as the hosted model's.
TEST(BuiltinAnalysisTest, AFailureNamesTheBuiltInAnalysis) {
  TempDir home;
  const std::string baseDir = home / "documents";
  BuiltinArchive builtin = OpenBuiltin(baseDir);
  auto& opened = builtin.opened;
  ASSERT_TRUE(opened) << opened.error().text();
  std::filesystem::create_directories(baseDir + "/inbox");
  const std::string path = baseDir + "/inbox/scan.pdf";
  WriteTestFile(path, "%PDF-1.4\nnot a document\n%%EOF\n");
  Status processed = (*opened)->ProcessFile(path);
  ASSERT_FALSE(processed);
  EXPECT_TRUE(processed.error().text().starts_with(
      "built-in analysis failed: cannot read the document: cannot read "))
      << processed.error().text();
}

TEST(BuiltinAnalysisTest, ACorrectedVendorAndCategoryAreWhatTheNextPaperGets) {
  TempDir home;
  const std::string baseDir = home / "documents";
  BuiltinArchive builtin = OpenBuiltin(baseDir);
  auto& opened = builtin.opened;
  ASSERT_TRUE(opened) << opened.error().text();
  processor::Processor& proc = **opened;

  // Two invoices of the same electrician, on different days.
  const Paper first =
      FromVendor(MakePaper("invoice", "de", PaperForm::kTextPdf, 7), "Elektro Wagner GmbH");
  const Paper next =
      FromVendor(MakePaper("invoice", "de", PaperForm::kTextPdf, 8), "Elektro Wagner GmbH");
  auto archive = [&](const Paper& paper) -> processor::DocumentRef {
    const std::string path = baseDir + "/inbox/" + paper.name;
    std::filesystem::create_directories(baseDir + "/inbox");
    EXPECT_TRUE(WritePaper(paper, path));
    const std::string id = Sha256Hex(ReadTestFile(path)).substr(0, 12);
    Status processed = proc.ProcessFile(path);
    EXPECT_TRUE(processed) << processed.error().text();
    return proc.GetDocument(id);
  };
  processor::DocumentRef doc = archive(first);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Vendor, "Elektro Wagner GmbH");
  EXPECT_EQ(doc->Category, "invoice");

  // The user files the electrician's papers as bills, under a shorter name.
  ASSERT_TRUE(proc.EditDocument(doc->ID, {.category = "bill", .vendor = "Elektro Wagner"}));
  processor::DocumentRef later = archive(next);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->Vendor, "Elektro Wagner");
  EXPECT_EQ(later->Category, "bill");
  EXPECT_TRUE(later->IsExpense);

  // Once the corrected paper is gone, the vendor is no longer known.
  ASSERT_TRUE(proc.DeleteDocument(doc->ID));
  ASSERT_TRUE(proc.DeleteDocument(later->ID));
  EXPECT_EQ(builtin.knowledge->Vendors().size(), 0u);
  EXPECT_EQ(builtin.knowledge->CategoryOfVendor("Elektro Wagner"), std::nullopt);
}

TEST(BuiltinAnalysisTest, TheArchiveIsLearnedAtStart) {
  TempDir home;
  const std::string baseDir = home / "documents";
  {
    BuiltinArchive builtin = OpenBuiltin(baseDir);
    auto& opened = builtin.opened;
    ASSERT_TRUE(opened);
    const Paper paper = MakePaper("receipt", "de", PaperForm::kTextPdf, 3);
    std::filesystem::create_directories(baseDir + "/inbox");
    ASSERT_TRUE(WritePaper(paper, baseDir + "/inbox/" + paper.name));
    ASSERT_TRUE((*opened)->ProcessFile(baseDir + "/inbox/" + paper.name));
    const auto docs = (*opened)->ListDocuments();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_TRUE((*opened)->EditDocument(docs[0]->ID, {.category = "expense", .vendor = "Bäcker"}));
  }
  BuiltinArchive builtin = OpenBuiltin(baseDir);
  auto& opened = builtin.opened;
  ASSERT_TRUE(opened);
  builtin.knowledge->WaitLearned();
  EXPECT_EQ(builtin.knowledge->documents(), 1u);
  EXPECT_EQ(builtin.knowledge->CategoryOfVendor("BÄCKER"), "expense");
}

TEST(CategoryModelTest, LearnsAndUnlearnsCategoriesFromWords) {
  processor::builtin::CategoryModel model;
  const auto club = processor::builtin::ClassifiedWords("Vereinsbeitrag Tennisclub Saison");
  const auto shop = processor::builtin::ClassifiedWords("Kassenbon Milch Brot Butter");
  const size_t other = processor::builtin::CategoryIndex("other");
  const size_t receipt = processor::builtin::CategoryIndex("receipt");
  EXPECT_EQ(model.Probabilities(club, 1), std::nullopt);
  for (int i = 0; i < 3; ++i) model.Count(club, other);
  for (int i = 0; i < 3; ++i) model.Count(shop, receipt);
  auto p = model.Probabilities(processor::builtin::ClassifiedWords("Tennisclub Beitrag"), 6);
  ASSERT_TRUE(p.has_value());
  EXPECT_GT((*p)[other], 0.7);
  for (int i = 0; i < 3; ++i) model.Count(club, other, -1);
  p = model.Probabilities(processor::builtin::ClassifiedWords("Tennisclub Beitrag"), 3);
  ASSERT_TRUE(p.has_value());
  EXPECT_GT((*p)[receipt], 0.99);
  EXPECT_EQ(model.documents(), 3u);
}

}  // namespace
}  // namespace tessaly::testing
