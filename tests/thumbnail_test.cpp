// Thumbnails and page pictures: drawn fitted and upright from PDFs and
// images of every kind, small enough to keep for every document; made in the
// background, kept in cache/thumbs, made again when that is deleted, and
// served as WebP or JPEG with their validators.
#include "render/thumbnail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/picture_response.h"
#include "api/server.h"
#include "processor/processor.h"
#include "processor/scan_pool.h"
#include "processor/thumbnails.h"
#include "render/page_image.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_analyzer.h"
#include "tests/support/log_capture.h"
#include "tests/support/page_files.h"
#include "tests/support/papers.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using render::Raster;

// Red, green and blue values, in the order in which Near compares them with a pixel.
const std::vector<int> kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255},
                       kWhite = {255, 255, 255};

// Whether `values` lie within 48 of `want`, which lossy pictures keep to.
bool Near(const std::vector<int>& values, const std::vector<int>& want) {
  // A pixel with another number of values than `want` is a mismatch, and the check keeps the loop
  // from reading past the shorter vector.
  if (values.size() != want.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    // For a wanted 255 this takes 207 and up, for a wanted 0 at most 48, so no pixel can pass for
    // two of the colours above: red and white differ by 255 in green and blue.
    if (values[i] < want[i] - 48 || values[i] > want[i] + 48) return false;
  }
  return true;
}

// The picture's pixels, read back through a file of the name `name`.
Raster Decoded(const TempDir& dir, const std::string& picture, const std::string& name) {
  const std::string path = dir / name;
  WriteTestFile(path, picture);
  Result<Raster> raster = render::RenderPage(path, 0, {});
  EXPECT_TRUE(raster) << raster.error().text();
  // A picture that cannot be read fails the test above and becomes an empty raster, so the
  // caller's own checks still run and fail on its size.
  return raster.value_or(Raster{});
}

bool IsWebp(const std::string& bytes) {
  // A WebP file is a RIFF container: "RIFF", four bytes of length, then "WEBP" at byte 8. The size
  // check comes first because substr throws when it starts past the end.
  return bytes.size() > 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}
// FF D8 is the marker that opens a JPEG stream.
bool IsJpeg(const std::string& bytes) { return bytes.starts_with("\xFF\xD8"); }

TEST(ThumbnailPictureTest, PagesAndPhotosFittedUpright) {
  TempDir dir;
  const std::string pdf = dir / "three.pdf";
  // Each page is given as width, height and one fill colour, so the colour at its centre tells
  // which page was drawn.
  WriteTestPdf(pdf, {{600, 400, 255, 0, 0}, {300, 900, 0, 255, 0}, {100, 50, 0, 0, 255}});
  const std::string tiff = dir / "two.tif";
  // The last two numbers size the red block at the top left of a white raster: 600 by 400 covers
  // the first page wholly, 0 by 0 leaves the second one white.
  WriteTestTiff(tiff, {MarkedRaster(600, 400, 600, 400), MarkedRaster(600, 400, 0, 0)});

  // The expected sizes keep the page's proportions within 240 by 320. 600 by 400 is limited by its
  // width, a factor of 0.4, and gives 240 by 160; 300 by 900 is limited by its height, and 300 *
  // 320 / 900 = 106.7 gives 107.
  struct Case {
    std::string path;
    int page;
    int width, height;
    std::vector<int> centre;
  } cases[] = {
      {pdf, 0, 240, 160, kRed},  {pdf, 1, 107, 320, kGreen},
      {pdf, 2, 100, 50, kBlue},  // never scaled up
      {tiff, 0, 240, 160, kRed}, {tiff, 1, 240, 160, kWhite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " page " + std::to_string(c.page));
    Result<std::string> picture = render::PagePicture(c.path, c.page, render::kThumbnailSize);
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_TRUE(IsWebp(*picture));
    const Raster raster = Decoded(dir, *picture, "out.webp");
    // One pixel of leeway, as a scaled side such as 106.7 may be rounded either way.
    EXPECT_NEAR(raster.width, c.width, 1);
    EXPECT_NEAR(raster.height, c.height, 1);
    EXPECT_TRUE(Near(PixelAt(raster, raster.width / 2, raster.height / 2), c.centre));
  }

  // A photo stored turned comes out upright: its red block at the top left.
  const Raster upright = MarkedRaster(600, 400, 200, 100);
  // EXIF knows eight orientations, the four turns and their mirror images. Each file stores the
  // same upright picture rearranged for its orientation, so all eight must come out alike.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::string jpeg = dir / ("photo" + std::to_string(orientation) + ".jpg");
    WriteTestImage(jpeg, StoredForOrientation(upright, orientation), orientation);
    Result<std::string> picture = render::PagePicture(jpeg, 0, render::kThumbnailSize);
    ASSERT_TRUE(picture) << picture.error().text();
    const Raster raster = Decoded(dir, *picture, "photo.webp");
    // A quarter turn left undone would swap the sides and show here; a half turn or a mirroring
    // keeps the size and is caught by the pixels below.
    ASSERT_EQ(raster.width, 240);
    ASSERT_EQ(raster.height, 160);
    // The block of 200 by 100 shrinks by 0.4 to 80 by 40. The first point lies inside it, the
    // second to its right and the third below it, so a block in another corner fails at least one
    // check.
    EXPECT_TRUE(Near(PixelAt(raster, 20, 10), kRed));
    EXPECT_TRUE(Near(PixelAt(raster, 200, 20), kWhite));
    EXPECT_TRUE(Near(PixelAt(raster, 20, 140), kWhite));
  }
}

TEST(ThumbnailPictureTest, RefusesWhatItCannotDraw) {
  TempDir dir;
  const std::string png = dir / "one.png";
  WriteTestImage(png, MarkedRaster(8, 6, 4, 3));
  const std::string text = dir / "notes.pdf";
  WriteTestFile(text, "not a document at all");
  // In turn: a page past the only one, a negative page, a file whose content is not what its name
  // says, and a file that does not exist.
  struct Case {
    std::string path;
    int page;
  } cases[] = {{png, 1}, {png, -1}, {text, 0}, {dir / "missing.jpg", 0}};
  for (const Case& c : cases) {
    Result<std::string> picture = render::PagePicture(c.path, c.page, render::kThumbnailSize);
    ASSERT_FALSE(picture) << c.path;
    // The message must name both path and page. The service's log line for a document that cannot
    // be drawn carries this same beginning.
    EXPECT_TRUE(picture.error().text().starts_with("cannot make a picture of " + c.path + " page " +
                                                   std::to_string(c.page) + ": "))
        << picture.error().text();
  }
  EXPECT_FALSE(render::WebpToJpeg("RIFF\x10\0\0\0WEBPVP8 nonsense"));
}

TEST(ThumbnailPictureTest, JpegFromWebpKeepsThePicture) {
  TempDir dir;
  const std::string png = dir / "marked.png";
  // At 240 by 160 the picture already has thumbnail size and is not scaled, so the points checked
  // below are those of the source: (30, 30) lies in the red block of 120 by 80, (200, 130) outside
  // it.
  WriteTestImage(png, MarkedRaster(240, 160, 120, 80));
  Result<std::string> webp = render::PagePicture(png, 0, render::kThumbnailSize);
  ASSERT_TRUE(webp) << webp.error().text();
  Result<std::string> jpeg = render::WebpToJpeg(*webp);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_TRUE(IsJpeg(*jpeg));
  const Raster raster = Decoded(dir, *jpeg, "marked.jpg");
  ASSERT_EQ(raster.width, 240);
  ASSERT_EQ(raster.height, 160);
  EXPECT_TRUE(Near(PixelAt(raster, 30, 30), kRed));
  EXPECT_TRUE(Near(PixelAt(raster, 200, 130), kWhite));
}

// What a thumbnail costs on disk, for papers of every form: at most 15 KB.
TEST(ThumbnailPictureTest, SmallEnoughForEveryDocument) {
  TempDir dir;
  for (const PaperForm form :
       {PaperForm::kTextPdf, PaperForm::kScanPdf, PaperForm::kPhotoJpeg, PaperForm::kPhotoPng}) {
    for (const std::string kind : {"invoice", "bank statement"}) {
      const Paper paper = MakePaper(kind, "de", form, 3);
      const std::string path = dir / paper.name;
      ASSERT_TRUE(WritePaper(paper, path));
      Result<std::string> picture = render::PagePicture(path, 0, render::kThumbnailSize);
      ASSERT_TRUE(picture) << picture.error().text();
      // The limit is 15360 bytes, and it holds for the encoded WebP, not for its pixels.
      EXPECT_LE(picture->size(), 15u * 1024) << paper.name;
    }
  }
}

TEST(PictureFormatTest, WebpOnlyWhenAccepted) {
  struct Case {
    std::string accept;
    bool webp;
  } cases[] = {
      {"image/webp", true},
      {"image/avif,image/webp,image/apng,image/*,*/*;q=0.8", true},
      {"IMAGE/WEBP;q=0.5", true},
      {"image/webp;q=0", false},
      {"image/webp ; q=0.0", false},
      {"image/webp;q=x", false},
      {"image/jpeg", false},
      {"*/*", false},
      {"image/*", false},
      {"", false},
      {"image/webpx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(api::AcceptsWebp(c.accept), c.webp) << c.accept;
}

// A processor that cannot be opened fails the test and gives nullptr. The fake analyzer stands in
// for the real one, and `thumbnails` switches the background maker on or off.
std::unique_ptr<processor::Processor> OpenWithThumbnails(const std::string& baseDir,
                                                         bool thumbnails = true) {
  auto opened = processor::Processor::Open(
      {.baseDir = baseDir, .analyzer = std::make_shared<FakeAnalyzer>(), .thumbnails = thumbnails});
  EXPECT_TRUE(opened) << opened.error().text();
  return opened ? std::move(*opened) : nullptr;
}

// Every line in `fields` must end in its own CRLF, because the CRLF added last is the blank line
// that closes the request's header.
std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

// An archive of a three-page PDF and a turned photo, served with thumbnails.
class ThumbnailServiceTest : public ::testing::Test {
 protected:
  // Archives a file written by `write` into the inbox; gives its ID.
  std::string Archive(processor::Processor& proc, const std::string& name,
                      const std::function<void(const std::string&)>& write) {
    const std::string path = dir / ("inbox/" + name);
    std::filesystem::create_directories(dir / "inbox");
    write(path);
    EXPECT_TRUE(proc.ProcessFile(path));
    // The ID is found by file name, and the first match wins, so the names archived in one test
    // must differ.
    for (const processor::DocumentRef& doc : proc.ListDocuments()) {
      if (doc->Filename == name) return doc->ID;
    }
    ADD_FAILURE() << name << " was not archived";
    return "";
  }

  // Sets `pdf` and `photo`, which the tests use in their request targets. The photo is stored for
  // orientation 6, so a picture that ignores the tag comes out on its side.
  void ArchivePapers(processor::Processor& proc) {
    pdf = Archive(proc, "three.pdf", [](const std::string& path) {
      WriteTestPdf(path, {{600, 400, 255, 0, 0}, {300, 900, 0, 255, 0}, {400, 400, 0, 0, 255}});
    });
    photo = Archive(proc, "turned.jpg", [](const std::string& path) {
      WriteTestImage(path, StoredForOrientation(MarkedRaster(600, 400, 200, 100), 6), 6);
    });
  }

  // Needs `served` to be set. An exchange that fails gives a default response, which then fails
  // the caller's comparison of status line or body.
  RawResponse Ask(const std::string& target, const std::string& fields = "") {
    return Exchange(served->server->port(), Get(target, fields)).value_or(RawResponse{});
  }

  std::string ThumbFile(const std::string& id) const {
    return dir / ("cache/thumbs/" + id + ".webp");
  }

  // Declared before `served` so that it is destroyed after it: the server and processor are gone
  // before their directory is removed.
  TempDir dir;
  std::unique_ptr<ServedProcessor> served;
  std::string pdf, photo;
};

TEST_F(ThumbnailServiceTest, MadeAfterArchivingServedAndMadeAgainWhenDeleted) {
  served = std::make_unique<ServedProcessor>(OpenWithThumbnails(dir.path()));
  processor::Processor& proc = *served->proc;
  ArchivePapers(proc);
  // Thumbnails are made in the background, so the files can be expected only after this wait.
  proc.WaitThumbnails();
  ASSERT_TRUE(std::filesystem::exists(ThumbFile(pdf)));
  ASSERT_TRUE(std::filesystem::exists(ThumbFile(photo)));

  const RawResponse webp = Ask("/thumb/" + photo, "Accept: image/webp,*/*\r\n");
  EXPECT_EQ(webp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(webp.Header("Content-Type"), "image/webp");
  EXPECT_EQ(webp.Header("Cache-Control"), "max-age=31536000, immutable");
  EXPECT_EQ(webp.Header("Vary"), "Accept");
  // The WebP form is the cached file itself, byte for byte, not encoded anew for the request.
  EXPECT_EQ(webp.body, ReadTestFile(ThumbFile(photo)));
  const std::string etag = webp.Header("ETag").value_or("");
  // A missing ETag becomes an empty string and stops the test here, before the value is used in
  // the comparisons below.
  ASSERT_EQ(etag.size(), 34u);
  // Upright: the photo was stored turned a quarter.
  const Raster raster = Decoded(dir, webp.body, "served.webp");
  EXPECT_EQ(raster.width, 240);
  EXPECT_TRUE(Near(PixelAt(raster, 20, 10), kRed));

  // The client sends back the ETag it was given and is told that its copy still holds.
  EXPECT_EQ(
      Ask("/thumb/" + photo, "Accept: image/webp\r\nIf-None-Match: " + etag + "\r\n").statusLine,
      "HTTP/1.1 304 Not Modified");
  // The wildcard alone does not ask for WebP, so the same address now gives JPEG. It needs an ETag
  // of its own, or a cache could take one form for the other.
  const RawResponse jpeg = Ask("/thumb/" + photo, "Accept: */*\r\n");
  EXPECT_EQ(jpeg.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(jpeg.Header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(IsJpeg(jpeg.body));
  EXPECT_NE(jpeg.Header("ETag"), etag);

  // Without the cache, the next request waits for it to be made again, the same.
  std::filesystem::remove_all(dir / "cache/thumbs");
  // This request is also what sets the making off. Its answer must not be stored, or a client
  // could go on showing the 404 after the thumbnail exists; Retry-After tells it when to ask
  // again.
  const RawResponse pending = Ask("/thumb/" + photo, "Accept: image/webp\r\n");
  EXPECT_EQ(pending.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(pending.body, "Thumbnail not made yet\n");
  EXPECT_EQ(pending.Header("Retry-After"), "1");
  EXPECT_EQ(pending.Header("Cache-Control"), "no-store");
  proc.WaitThumbnails();
  const RawResponse again = Ask("/thumb/" + photo, "Accept: image/webp\r\n");
  EXPECT_EQ(again.statusLine, "HTTP/1.1 200 OK");
  // The ETag survives the loss of the cache, so copies that clients already hold stay valid.
  EXPECT_EQ(again.Header("ETag"), etag);
  EXPECT_FALSE(std::filesystem::exists(ThumbFile(pdf)));  // only the one asked for

  // A document removed for good takes its thumbnail along.
  ASSERT_TRUE(proc.DeleteDocument(photo));
  ASSERT_TRUE(proc.PurgeDocument(photo));
  EXPECT_FALSE(std::filesystem::exists(ThumbFile(photo)));
}

TEST_F(ThumbnailServiceTest, MadeAtStartForEveryDocumentThatLacksOne) {
  {
    // Archived with thumbnails off, in a scope that closes this processor before another opens the
    // same directory. The IDs stay in the fixture for the second half.
    auto proc = OpenWithThumbnails(dir.path(), false);
    ArchivePapers(*proc);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
  // Opening is all that happens here: no document is archived and none is asked for, so what
  // appears in the cache comes from the start alone.
  served = std::make_unique<ServedProcessor>(OpenWithThumbnails(dir.path()));
  served->proc->WaitThumbnails();
  for (const std::string& id : {pdf, photo}) {
    EXPECT_TRUE(std::filesystem::exists(ThumbFile(id))) << id;
    EXPECT_EQ(Ask("/thumb/" + id, "Accept: image/webp\r\n").statusLine, "HTTP/1.1 200 OK");
  }
}

TEST_F(ThumbnailServiceTest, RefusedForUnknownAndUndrawableDocuments) {
  // Set up before the processor opens, so that messages from its background work are caught too.
  LogCapture log;
  served = std::make_unique<ServedProcessor>(OpenWithThumbnails(dir.path()));
  // Has a PDF's first and last line but no pages between them: it can be archived, yet not drawn.
  const std::string damaged = Archive(*served->proc, "damaged.pdf", [](const std::string& path) {
    WriteTestFile(path, "%PDF-1.4\nnothing here\n%%EOF\n");
  });
  // Lets the attempt at the damaged file end first. Until then the answer could be the one for a
  // thumbnail still pending, with Retry-After.
  served->proc->WaitThumbnails();
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/thumb/000000000000", "Document not found\n"},
      {"/thumb/" + damaged, "No thumbnail for this document\n"},
      {"/page/000000000000", "Document not found\n"},
      {"/page/000000000000/1", "Document not found\n"},
  };
  for (const Case& c : cases) {
    const RawResponse resp = Ask(c.target);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 404 Not Found") << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
    // No Retry-After, since asking again would not help: the document is unknown or cannot be
    // drawn.
    EXPECT_FALSE(resp.Header("Retry-After")) << c.target;
  }
  // A copy that cannot be drawn has no page to show.
  EXPECT_EQ(Ask("/page/" + damaged).body, "{\"id\":\"" + damaged + "\",\"pages\":0}\n");
  EXPECT_EQ(Ask("/page/" + damaged + "/1").body, "Page not found\n");
  const std::vector<std::string> messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
    // The log line joins the document's ID to the error that PagePicture gives.
    return message.starts_with("Cannot make the thumbnail of " + damaged +
                               ": cannot make a picture of ");
  })) << ::testing::PrintToString(messages);
}

TEST_F(ThumbnailServiceTest, PagesOfADocumentDrawnWhenAsked) {
  // Thumbnails are off, so the pages below are drawn without the background maker.
  served = std::make_unique<ServedProcessor>(OpenWithThumbnails(dir.path(), false));
  ArchivePapers(*served->proc);
  const RawResponse count = Ask("/page/" + pdf);
  EXPECT_EQ(count.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(count.body, "{\"id\":\"" + pdf + "\",\"pages\":3}\n");
  EXPECT_EQ(Ask("/page/" + photo).body, "{\"id\":\"" + photo + "\",\"pages\":1}\n");

  // Pages count from 1 in the address, though PagePicture counts from 0. The sizes are those of
  // the PDF's pages, not fitted to a thumbnail: page 2 keeps its 300 by 900.
  struct Case {
    int page;
    int width, height;
    std::vector<int> centre;
  } cases[] = {{1, 600, 400, kRed}, {2, 300, 900, kGreen}, {3, 400, 400, kBlue}};
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    const RawResponse page =
        Ask("/page/" + pdf + "/" + std::to_string(c.page), "Accept: image/webp\r\n");
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(page.Header("Content-Type"), "image/webp");
    EXPECT_EQ(page.Header("Cache-Control"), "max-age=31536000, immutable");
    const Raster raster = Decoded(dir, page.body, "page.webp");
    EXPECT_EQ(raster.width, c.width);
    EXPECT_EQ(raster.height, c.height);
    EXPECT_TRUE(Near(PixelAt(raster, raster.width / 2, raster.height / 2), c.centre));
  }
  // A request without an Accept field gets JPEG, as the one form that needs no consent.
  EXPECT_TRUE(IsJpeg(Ask("/page/" + pdf + "/2").body));
  // The document has pages 1 to 3, so 0 and 4 lie just outside. "01" is refused although it reads
  // as 1, which leaves each page a single address.
  for (const std::string number : {"0", "4", "01", "x", "-1"}) {
    const RawResponse resp = Ask("/page/" + pdf + "/" + number);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 404 Not Found") << number;
    EXPECT_EQ(resp.body, "Page not found\n") << number;
  }
  // Thumbnails off: none is made, none is promised.
  const RawResponse none = Ask("/thumb/" + pdf);
  EXPECT_EQ(none.body, "No thumbnail for this document\n");
  EXPECT_FALSE(none.Header("Retry-After"));
}

// When the maker may begin a thumbnail that nobody waits for: once no scan
// has run for `quiet`, or at the end of the longest pause if that comes first.
TEST(ThumbnailPauseTest, WaitsForQuietAtMostTheLongestPause) {
  using std::chrono::milliseconds;
  // An hour past the clock's epoch, so that the times subtracted below, 5000 ms at most, stay
  // after it.
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The answer is the earlier of two times. A scan that ended 50 ms ago leaves 200 - 50 = 150 ms
  // of quiet to wait; with the last thumbnail 900 ms ago only 1000 - 900 = 100 ms of the longest
  // pause are left, and that wins. While a scan runs, the quiet is counted from now, which gives
  // 200.
  const processor::ThumbnailPause pause{.quiet = milliseconds(200), .longest = milliseconds(1000)};
  struct Case {
    const char* what;
    unsigned scans;
    std::optional<int> endedAgo;  // ms; none when no scan has ended yet
    int madeAgo;                  // ms since the maker's last thumbnail
    std::optional<int> goIn;      // ms from now; none for at once
  } cases[] = {
      {"no scan ever", 0, std::nullopt, 0, std::nullopt},
      {"scans long over", 0, 500, 0, std::nullopt},
      {"quiet just long enough", 0, 200, 0, std::nullopt},
      {"a scan just ended", 0, 50, 0, 150},
      {"a scan just ended, the longest pause nearly over", 0, 50, 900, 100},
      {"a scan just ended, the longest pause over", 0, 50, 1000, std::nullopt},
      {"a scan under way: look again after quiet", 1, 0, 0, 200},
      {"scans under way, the longest pause nearly over", 3, 0, 900, 100},
      {"a scan under way, the longest pause long over", 1, 0, 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    processor::ScanPool::Activity scans{.scans = c.scans};
    // Left at its default when no scan has ended, which must count as quiet.
    if (c.endedAgo) scans.lastEnded = now - milliseconds(*c.endedAgo);
    const auto at = processor::NextThumbnailAt(scans, now - milliseconds(c.madeAgo), pause, now);
    if (c.goIn) {
      EXPECT_EQ(at - now, milliseconds(*c.goIn));
    } else {
      // "At once" may be given as a time already past, so anything up to `now` will do.
      EXPECT_LE(at, now);
    }
  }
}

// The maker over four pictures, on a pool of its own where a scan can be held
// under way for as long as a test needs.
class ThumbnailMakerTest : public ::testing::Test {
 protected:
  // Every ID gets its source picture before a maker exists, so a thumbnail missing later was held
  // back and not impossible to make.
  ThumbnailMakerTest() {
    std::filesystem::create_directories(dir / "papers");
    for (const std::string& id : ids) {
      WriteTestImage(dir / ("papers/" + id + ".png"), MarkedRaster(300, 200, 100, 50));
    }
  }
  // Ends a scan that the test left running: destroying a thread that is still joinable would end
  // the whole program.
  ~ThumbnailMakerTest() override { EndScan(); }

  // The function keeps `this`, so a maker must not outlive the fixture; the tests hold theirs as
  // locals, which go first.
  processor::Thumbnails::SourceOf Source() const {
    return [this](std::string_view id) -> std::optional<std::string> {
      return dir / ("papers/" + std::string(id) + ".png");
    };
  }
  // `quiet` keeps its default. The pool is the fixture's own, so no scan but the held one can
  // delay the maker.
  processor::ThumbnailPause Pause(std::chrono::milliseconds longest) {
    return {.pool = &pool, .longest = longest};
  }

  // A scan on the pool that runs until EndScan.
  void HoldScan() {
    // On a thread of its own, because the scan blocks until it is released and would otherwise
    // hold up the test itself.
    held = std::thread([this] {
      pool.Run(1, [this](size_t) {
        began.count_down();
        released.wait();
      });
    });
    // Returns only once the scan is under way; a maker created earlier could find the pool idle
    // and begin. The latches open once, so a test can hold one scan only.
    began.wait();
  }
  void EndScan() {
    // Makes a second call harmless. The destructor calls this again after a test that already did,
    // and a latch must not be counted below zero.
    if (!held.joinable()) return;
    released.count_down();
    held.join();
  }

  // Lists the finished thumbnails in the order of `ids`, whatever order they were made in, so it
  // can be compared with `ids` directly.
  std::vector<std::string> Made(const processor::Thumbnails& maker) const {
    std::vector<std::string> made;
    for (const std::string& id : ids) {
      if (std::filesystem::exists(maker.PathOf(id))) made.push_back(id);
    }
    return made;
  }

  TempDir dir;
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  processor::ScanPool pool{1};
  std::latch began{1}, released{1};
  std::thread held;
};

// While a scan runs, neither the archive's thumbnails at start nor a new
// document's are made, but the one the page asks for is; they follow once
// scans are over.
TEST_F(ThumbnailMakerTest, GivesWayToScansButNotToThePage) {
  HoldScan();
  // With an hour as the longest pause, that limit cannot end the wait during the test; only the
  // end of the scan can.
  processor::Thumbnails maker(dir / "thumbs", Source(), Pause(std::chrono::hours(1)));
  maker.Start({"a", "b"});
  maker.Make("c");
  // Waits until the maker is holding back, so that the request for d reaches it in that state and
  // not before it has looked at the pool.
  maker.WaitGivingWay();
  EXPECT_EQ(maker.Ask("d"), processor::Thumbnails::Outlook::kPending);
  maker.WaitGivingWay();  // the next time, which comes after d is made
  // Of the four, only the one asked for exists, although a, b and c were handed in earlier.
  EXPECT_EQ(Made(maker), std::vector<std::string>{"d"});
  // Must come before WaitIdle, which would otherwise wait out the hour with three thumbnails still
  // held back.
  EndScan();
  maker.WaitIdle();
  EXPECT_EQ(Made(maker), ids);
}

// However long scans run, the maker makes its thumbnails one a pause apart.
TEST_F(ThumbnailMakerTest, ScansWithoutEndHoldItBackNoLongerThanThePause) {
  HoldScan();
  // A longest pause of 1 ms runs out almost at once, so the test stays short although the scan
  // never ends during it.
  processor::Thumbnails maker(dir / "thumbs", Source(), Pause(std::chrono::milliseconds(1)));
  maker.Start({"a", "b", "c"});
  maker.Make("d");
  // Returns while the scan is still held, as only the fixture's destructor releases it here. All
  // four were therefore made in spite of it.
  maker.WaitIdle();
  EXPECT_EQ(Made(maker), ids);
}

}  // namespace
}  // namespace tessaly::testing
