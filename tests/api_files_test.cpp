// The stored files, the expense ledger and the page over real sockets:
// headers, HEAD, byte ranges, refusals, keep-alive after a streamed file, and
// JPEG renditions of the formats browsers cannot show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/file_response.h"
#include "api/server.h"
#include "common/sha256.h"
#include "processor/processor.h"
#include "render/page_image.h"
#include "tests/support/log_capture.h"
#include "tests/support/page_files.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

// Builds the raw text of a request without a body. The blank line follows `fields` directly, so a
// caller's fields must each end in their own CRLF, as in "Range: bytes=-3\r\n"; without it the
// field would run into the end of the head.
std::string Get(const std::string& target, const std::string& method = "GET",
                const std::string& fields = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

processor::Document StoredDocument(const std::string& id, const std::string& filename,
                                   const std::string& pdfPath) {
  processor::Document doc;
  doc.ID = id;
  // The IDs used here have 12 characters, so 52 zeros bring the hash to 64, the length of a
  // SHA-256 in hex. It is made up and not taken from the file's bytes, which lets a test tell
  // whether an ETag comes from the catalogue or from the content.
  doc.Hash = id + std::string(52, '0');
  doc.Filename = filename;
  doc.Category = "receipt";
  doc.PDFPath = pdfPath;
  doc.ProcessedAt = ParseRFC3339("2025-03-04T17:05:09Z").value();
  return doc;
}

// A data root whose catalogue names stored copies that are there, gone,
// outside the store, or recorded under another home, served on a loopback
// port.
class ApiFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Byte i is 'a' + i % 26, so the content tells where a piece was cut: offset 0 is 'a', offset
    // 199990 is 'y', and the last five bytes are "defgh". Neighbouring offsets always differ, so a
    // range that is off by one shows.
    for (int i = 0; i < 200000; ++i) scan += static_cast<char>('a' + i % 26);
    WriteTestFile(dir / "store/aaaaaaaaaaaa.pdf", scan);
    // The hex escape ends after 89 because 'P' is not a hex digit; a letter from A to F there
    // would be taken into the escape.
    WriteTestFile(dir / "store/bbbbbbbbbbbb.png", "\x89PNG tiny");
    WriteTestFile(dir / "secret.pdf", "secret");
    // The link's own name lies inside the store and only its target lies outside, so comparing
    // path text would not reveal it; the link has to be resolved.
    ASSERT_EQ(::symlink((dir / "secret.pdf").c_str(), (dir / "store/eeeeeeeeeeee.pdf").c_str()), 0);
    std::vector<processor::DocumentRef> docs;
    auto add = [&docs](processor::Document doc) {
      docs.push_back(std::make_shared<const processor::Document>(std::move(doc)));
    };
    // A name with a space, a non-ASCII letter and double quotes, so that the Content-Disposition
    // test meets both of its forms.
    add(StoredDocument("aaaaaaaaaaaa", "Quittung März \"1\".pdf", dir / "store/aaaaaaaaaaaa.pdf"));
    add(StoredDocument("bbbbbbbbbbbb", "photo.png", dir / "store/bbbbbbbbbbbb.png"));
    add(StoredDocument("cccccccccccc", "gone.pdf", dir / "store/cccccccccccc.pdf"));
    // As text this path begins with the store's directory, yet it climbs out to a file that
    // exists. A 404 for it therefore shows that the recorded path was not followed.
    add(StoredDocument("dddddddddddd", "up.pdf", dir / "store/../secret.pdf"));
    add(StoredDocument("eeeeeeeeeeee", "link.pdf", dir / "store/eeeeeeeeeeee.pdf"));
    add(StoredDocument("ffffffffffff", "elsewhere.pdf", "/etc/passwd"));
    // The recorded path is the store directory itself, which exists but is no regular file, and no
    // copy named after this ID is there either.
    add(StoredDocument("111111111111", "folder.pdf", dir / "store"));
    // Archived under another home, then copied here.
    WriteTestFile(dir / "store/222222222222.pdf", "moved scan");
    // The recorded extension is .PDF while the file on disk ends in .pdf, so on a file system that
    // minds case the search by ID must not depend on how the extension was written.
    add(StoredDocument("222222222222", "moved.pdf",
                       "/home/other/documents/store/222222222222.PDF"));
    ASSERT_EQ(::symlink((dir / "secret.pdf").c_str(), (dir / "store/333333333333.pdf").c_str()), 0);
    // The recorded path does not exist here, so the copy is looked for by ID, and what that search
    // finds is a link out of the store. This covers the check on the second way to a file, as
    // eeeeeeeeeeee does on the first.
    add(StoredDocument("333333333333", "linked.pdf",
                       "/home/other/documents/store/333333333333.pdf"));
    // A phone's photo, a scanner's three pages, a photo stored turned, and
    // a copy that no longer reads as its format.
    const render::Raster marked = MarkedRaster(60, 40, 20, 10);
    WriteTestImage(dir / "store/444444444444.heic", marked);
    add(StoredDocument("444444444444", "IMG_0042.HEIC", dir / "store/444444444444.heic"));
    // The second page is drawn with 0, 0 and has no red at its top left, unlike its neighbours.
    // That difference is how the rendition test knows which page it was given.
    WriteTestTiff(dir / "store/555555555555.tiff", {marked, MarkedRaster(60, 40, 0, 0), marked});
    add(StoredDocument("555555555555", "scan.tiff", dir / "store/555555555555.tiff"));
    // Orientation 6 means that the stored pixels need a quarter turn clockwise to stand upright.
    // The picture is stored turned and tagged to match, so a rendition that ignored the tag would
    // come out 40 by 60 instead of 60 by 40.
    WriteTestImage(dir / "store/666666666666.jpg", StoredForOrientation(marked, 6), 6);
    add(StoredDocument("666666666666", "turned.jpg", dir / "store/666666666666.jpg"));
    // The name and path say HEIC but the bytes are no image, so the file can be found and opened
    // and only the rendering fails.
    WriteTestFile(dir / "store/777777777777.heic", "not a picture");
    add(StoredDocument("777777777777", "broken.heic", dir / "store/777777777777.heic"));
    WriteTestFile(dir / "index/master.json", processor::IndexJson(docs));

    // Built last: the copies, the links and the catalogue are all on disk before the server can be
    // asked for anything. A test that adds files later, such as the ledger, does so under a
    // running server.
    served = std::make_unique<ServedProcessor>(dir.path());
    proc = served->proc.get();
    server = served->server.get();
  }

  // Sends one request and returns its answer. If the exchange fails, the answer is a default one,
  // so the caller's check of the status line fails instead of an empty optional being read. Pass
  // headRequest with HEAD, whose answer states a Content-Length that no body follows.
  RawResponse Ask(const std::string& request, bool headRequest = false) {
    std::optional<RawResponse> resp = Exchange(server->port(), request, headRequest);
    return resp.value_or(RawResponse{});
  }

  LogCapture log;
  TempDir dir;
  std::string scan;
  // Owns what `proc` and `server` point to. Members are destroyed in reverse order, so this goes
  // before `dir`, the root it serves from, and before `log`.
  std::unique_ptr<ServedProcessor> served;
  processor::Processor* proc = nullptr;  // served->proc
  api::Server* server = nullptr;         // served->server
};

TEST_F(ApiFilesTest, ServesTheStoredCopyWithItsHeaders) {
  const RawResponse resp = Ask(Get("/file/aaaaaaaaaaaa"));
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp.body, scan);
  EXPECT_EQ(resp.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(resp.Header("Content-Length"), std::to_string(scan.size()));
  // The quoted form replaces each byte it cannot carry, not each character: the two UTF-8 bytes of
  // the umlaut give "__" and each double quote gives "_". The second form keeps the exact name by
  // percent-encoding those bytes, C3 A4 and 22, and the space as well.
  EXPECT_EQ(resp.Header("Content-Disposition"),
            "inline; filename=\"Quittung M__rz _1_.pdf\"; "
            "filename*=UTF-8''Quittung%20M%C3%A4rz%20%221%22.pdf");
  // The validator is the catalogue's hash in quotes. The made-up value shows that the file is not
  // hashed to answer.
  EXPECT_EQ(resp.Header("ETag"), "\"aaaaaaaaaaaa" + std::string(52, '0') + "\"");
  EXPECT_EQ(resp.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "*");
  // The value changes with the clock, so only its presence is checked.
  EXPECT_TRUE(resp.Header("Date"));

  const RawResponse image = Ask(Get("/file/bbbbbbbbbbbb"));
  EXPECT_EQ(image.body, "\x89PNG tiny");
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  // A plain ASCII name needs no encoded form, so filename* is left out.
  EXPECT_EQ(image.Header("Content-Disposition"), "inline; filename=\"photo.png\"");

  const RawResponse head = Ask(Get("/file/aaaaaaaaaaaa", "HEAD"), true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(scan.size()));
  // The raw answer ends with the blank line that closes the head, so no byte of the 200000
  // announced was sent.
  EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");
}

// An archive copied from another home or machine names its copies where they
// were: each is found in this store by its ID and extension.
TEST_F(ApiFilesTest, CopyRecordedElsewhereIsFoundInThisStore) {
  const RawResponse resp = Ask(Get("/file/222222222222"));
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp.body, "moved scan");
  EXPECT_EQ(resp.Header("Content-Type"), "application/pdf");
  // The name offered to the browser is the catalogue's file name, not the ID under which the copy
  // is stored.
  EXPECT_EQ(resp.Header("Content-Disposition"), "inline; filename=\"moved.pdf\"");
}

// The original with its own media type, and on asking an upright JPEG of a
// page: each image red at its top left where the first and third pages are,
// white where the second is.
TEST_F(ApiFilesTest, ServesTheOriginalOrAnUprightJpegOfAPage) {
  const RawResponse original = Ask(Get("/file/444444444444"));
  EXPECT_EQ(original.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(original.Header("Content-Type"), "image/heic");
  EXPECT_EQ(original.body, ReadTestFile(dir / "store/444444444444.heic"));
  EXPECT_EQ(Ask(Get("/file/555555555555")).Header("Content-Type"), "image/tiff");

  struct Case {
    std::string target;
    // The page count expected in Tessaly-Pages: that of the whole document, whichever page is
    // asked for. 0 marks a target that is answered with the stored bytes.
    int pages;
    bool red;  // at the top left
    // The document's own name with its extension replaced by .jpg, since the bytes sent are no
    // longer in the original format.
    std::string name;
  } cases[] = {
      {"/file/444444444444?as=jpeg", 1, true, "IMG_0042.jpg"},
      {"/file/555555555555?as=jpeg", 3, true, "scan.jpg"},
      {"/file/555555555555?as=jpeg&page=2", 3, false, "scan.jpg"},
      {"/file/555555555555?page=3&as=jpeg&as=png", 3, true, "scan.jpg"},
      {"/file/666666666666?as=jpeg&page=1", 1, true, "turned.jpg"},
      {"/file/aaaaaaaaaaaa?as=", 0, false, ""},  // the original
  };
  // The rows also fix how the query is read: parameters come in any order, the first of two `as`
  // values counts, a missing `page` means page 1, and an empty `as` is the same as none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RawResponse resp = Ask(Get(c.target));
    ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
    if (c.pages == 0) {
      EXPECT_EQ(resp.body, scan);
      continue;
    }
    EXPECT_EQ(resp.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(resp.Header("Tessaly-Pages"), std::to_string(c.pages));
    EXPECT_EQ(resp.Header("Content-Disposition"), "inline; filename=\"" + c.name + "\"");
    // RenderPage reads from a path, so the body goes to a file first. The file lies beside the
    // store, not in it, and each case overwrites the last one's.
    WriteTestFile(dir / "rendition.jpg", resp.body);
    Result<render::Raster> shown = render::RenderPage(dir / "rendition.jpg", 0, {});
    // Must stop the test on failure, because the lines below read through `shown`.
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_EQ(shown->width, 60);
    ASSERT_EQ(shown->height, 40);
    // The middle channel is green: close to 0 in red and close to 255 in white. The wide
    // thresholds leave room for JPEG loss. Comparing with c.red checks both ways, so page 2 must
    // not be red here.
    EXPECT_EQ(PixelAt(*shown, 4, 4)[1] < 100, c.red);
    // A point far from the mark that is white on every page, so a picture that is red or dark all
    // over does not pass.
    EXPECT_GT(PixelAt(*shown, 50, 30)[1], 200);
  }

  const RawResponse head = Ask(Get("/file/555555555555?as=jpeg", "HEAD"), true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Tessaly-Pages"), "3");
  // HEAD gives the page count without the picture: a client can learn how many pages there are
  // before fetching one.
  EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");

  struct Refusal {
    std::string target, statusLine, body;
  } refusals[] = {
      {"/file/555555555555?as=jpeg&page=4", "HTTP/1.1 404 Not Found", "Page not found\n"},
      {"/file/555555555555?as=png", "HTTP/1.1 400 Bad Request",
       "Parameter 'as' must be jpeg, not \"png\"\n"},
      {"/file/555555555555?as=jpeg&page=0", "HTTP/1.1 400 Bad Request",
       "Parameter 'page' must be a page number from 1, not \"0\"\n"},
      {"/file/555555555555?as=jpeg&page=2x", "HTTP/1.1 400 Bad Request",
       "Parameter 'page' must be a page number from 1, not \"2x\"\n"},
      {"/file/777777777777?as=jpeg", "HTTP/1.1 500 Internal Server Error",
       "Cannot render stored file\n"},
      {"/file/cccccccccccc?as=jpeg", "HTTP/1.1 404 Not Found", "Stored file not found\n"},
      {"/file/999999999999?as=jpeg", "HTTP/1.1 404 Not Found", "Document not found\n"},
  };
  // Page 4 of 3 is well formed but absent, hence 404, while 0 and "2x" are no page numbers at all,
  // hence 400 with the value quoted back. A copy that is there but cannot be decoded gives 500,
  // and a missing copy and an unknown ID have different texts.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.target);
    const RawResponse resp = Ask(Get(r.target));
    EXPECT_EQ(resp.statusLine, r.statusLine);
    EXPECT_EQ(resp.body, r.body);
  }
}

TEST_F(ApiFilesTest, AnswersSingleRanges) {
  const std::string size = std::to_string(scan.size());
  struct Case {
    const char* name;
    std::string fields;
    std::string status;
    std::string contentRange;  // "" for none
    std::string body;
  };
  // Range ends are inclusive: 0-9 is ten bytes, and the last offset is 199999. An end past the
  // file is cut to that offset, and a suffix of 5 starts at 200000 - 5 = 199995. A range that
  // selects no byte gets 416 with the size alone. Ranges that are several, reversed or in another
  // unit are ignored, and so is one whose If-Range does not match, which keeps a client from
  // joining parts of two versions.
  const Case cases[] = {
      {"first bytes", "Range: bytes=0-9\r\n", "206 Partial Content", "bytes 0-9/" + size,
       scan.substr(0, 10)},
      {"middle", "Range: bytes=100000-100099\r\n", "206 Partial Content",
       "bytes 100000-100099/" + size, scan.substr(100000, 100)},
      {"open end", "Range: bytes=199990-\r\n", "206 Partial Content", "bytes 199990-199999/" + size,
       scan.substr(199990)},
      {"end past the file", "Range: bytes=199998-500000\r\n", "206 Partial Content",
       "bytes 199998-199999/" + size, scan.substr(199998)},
      {"suffix", "Range: bytes=-5\r\n", "206 Partial Content", "bytes 199995-199999/" + size,
       scan.substr(199995)},
      {"suffix longer than the file", "Range: bytes=-900000\r\n", "206 Partial Content",
       "bytes 0-199999/" + size, scan},
      {"start past the end", "Range: bytes=200000-\r\n", "416 Range Not Satisfiable",
       "bytes */" + size, "Range not satisfiable\n"},
      {"empty suffix", "Range: bytes=-0\r\n", "416 Range Not Satisfiable", "bytes */" + size,
       "Range not satisfiable\n"},
      {"several ranges are served whole", "Range: bytes=0-1,5-6\r\n", "200 OK", "", scan},
      {"other unit is ignored", "Range: pages=1-2\r\n", "200 OK", "", scan},
      {"reversed range is ignored", "Range: bytes=9-3\r\n", "200 OK", "", scan},
      {"If-Range with the ETag",
       "Range: bytes=0-0\r\nIf-Range: \"aaaaaaaaaaaa" + std::string(52, '0') + "\"\r\n",
       "206 Partial Content", "bytes 0-0/" + size, "a"},
      {"If-Range with another validator", "Range: bytes=0-0\r\nIf-Range: \"old\"\r\n", "200 OK", "",
       scan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse resp = Ask(Get("/file/aaaaaaaaaaaa", "GET", c.fields));
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 " + c.status);
    // A missing header reads as "", which is how the rows for whole files state that no
    // Content-Range is sent.
    EXPECT_EQ(resp.Header("Content-Range").value_or(""), c.contentRange);
    EXPECT_EQ(resp.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST_F(ApiFilesTest, RefusesUnknownMissingAndOutsideFiles) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
  };
  // The body tells the two kinds of 404 apart: an ID the catalogue lacks, and a document whose
  // copy is not in the store. 403 is kept for a name found in the store that leads out of it. The
  // last row relies on SetUp writing no ledger.
  const Case cases[] = {
      {"unknown ID", Get("/file/999999999999"), "404 Not Found", "Document not found\n"},
      {"no ID", Get("/file/"), "404 Not Found", "Document not found\n"},
      {"stored copy gone", Get("/file/cccccccccccc"), "404 Not Found", "Stored file not found\n"},
      // A path outside the store is never read: the copy is looked for in
      // the store by its ID, and is not there.
      {"path with ..", Get("/file/dddddddddddd"), "404 Not Found", "Stored file not found\n"},
      {"symbolic link out of the store", Get("/file/eeeeeeeeeeee"), "403 Forbidden",
       "Stored file lies outside the store\n"},
      {"path elsewhere", Get("/file/ffffffffffff"), "404 Not Found", "Stored file not found\n"},
      {"the store itself", Get("/file/111111111111"), "404 Not Found", "Stored file not found\n"},
      {"copy found by its ID is a symbolic link", Get("/file/333333333333"), "403 Forbidden",
       "Stored file lies outside the store\n"},
      {"other method", Get("/file/aaaaaaaaaaaa", "POST"), "405 Method Not Allowed",
       "Method not allowed\n"},
      {"no ledger yet", Get("/expenses.csv"), "404 Not Found", "No expenses exported yet\n"},
  };
  // Whatever the reason, a refusal is plain text and carries the same cross-origin header as a
  // served file, so a page from another origin can read why it was refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse resp = Ask(c.request);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 " + c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(ApiFilesTest, ServesTheLedgerAsAnAttachment) {
  const std::string csv =
      "id,date,vendor,amount,category,summary,pdf_path\nx,2025-01-01,A,1,r,s,p\n";
  // Written after the server has started, so the ledger has to be looked up when it is asked for.
  WriteTestFile(dir / "exports/expenses.csv", csv);
  const RawResponse resp = Ask(Get("/expenses.csv"));
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp.body, csv);
  EXPECT_EQ(resp.Header("Content-Type"), "text/csv; charset=utf-8");
  // Unlike stored files, which are sent inline, the ledger is marked for saving.
  EXPECT_EQ(resp.Header("Content-Disposition"), "attachment; filename=\"expenses.csv\"");
  const RawResponse head = Ask(Get("/expenses.csv", "HEAD"), true);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(csv.size()));
  // The path must match exactly; a trailing slash makes it an unknown one.
  EXPECT_EQ(Ask(Get("/expenses.csv/")).statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(ApiFilesTest, KeepsTheConnectionAfterAStreamedFile) {
  RawConnection conn(server->port());
  // All three requests go out in one write, so the later two may already be waiting while the
  // 200000 bytes are streamed. The answers must come in request order, and a body one byte too
  // long or short would spoil the reading of the next head.
  conn.Send(Get("/file/aaaaaaaaaaaa") + Get("/file/aaaaaaaaaaaa", "GET", "Range: bytes=-3\r\n") +
            Get("/health"));
  std::optional<RawResponse> whole = conn.Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, scan);
  // HTTP/1.1 connections persist by default, so the header is absent unless the connection is to
  // close.
  EXPECT_FALSE(whole->Header("Connection"));
  std::optional<RawResponse> part = conn.Read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, scan.substr(scan.size() - 3));
  std::optional<RawResponse> health = conn.Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  // Bytes left over after the third answer would show up here.
  EXPECT_TRUE(conn.StaysSilent(std::chrono::milliseconds(100)));
}

TEST_F(ApiFilesTest, ServesThePageAtTheRootOnly) {
  const RawResponse page = Ask(Get("/"));
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Access-Control-Allow-Origin"), "*");
  // rfind with position 0 can match only at the start, so this asks whether the body begins with
  // the text.
  EXPECT_EQ(page.body.rfind("<!doctype html>", 0), 0u) << page.body.substr(0, 100);
  const std::string policy = page.Header("Content-Security-Policy").value_or("");
  EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'self'; style-src 'sha256-", 0), 0u)
      << policy;
  // Without "http" the policy names no outside origin by its URL, and without "unsafe" it has
  // neither 'unsafe-inline' nor 'unsafe-eval'. Inline styles are admitted by their hash instead.
  EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;

  const RawResponse head = Ask(Get("/", "HEAD"), true);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(Ask(Get("/", "POST")).statusLine, "HTTP/1.1 405 Method Not Allowed");
  // Near misses of real routes: "/health" answers but "/health/" does not, and the ledger needs
  // its ".csv".
  for (const char* path : {"/x", "/index.html", "/expenses", "/health/"}) {
    SCOPED_TRACE(path);
    const RawResponse other = Ask(Get(path));
    EXPECT_EQ(other.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(other.body, "404 page not found\n");
  }
}

TEST_F(ApiFilesTest, ServesThePageScriptsByNameWithTheirHashAsValidator) {
  const RawResponse page = Ask(Get("/"));
  ASSERT_NE(page.body.find("<script type=\"module\" src=\"/app/main.js\"></script>"),
            std::string::npos);
  const RawResponse main = Ask(Get("/app/main.js"));
  EXPECT_EQ(main.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(main.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(main.Header("X-Content-Type-Options"), "nosniff");
  // no-cache lets a browser keep the script but makes it ask again before each use, which is what
  // the validator below is for.
  EXPECT_EQ(main.Header("Cache-Control"), "no-cache");
  EXPECT_NE(main.body.find("import "), std::string::npos) << main.body.substr(0, 200);
  const std::string etag = main.Header("ETag").value_or("");
  // The validator is the hash of the bytes served, so it changes whenever the script does.
  EXPECT_EQ(etag, "\"" + Sha256Hex(main.body) + "\"");

  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  // If-None-Match compares weakly and takes a list, so the tag matches with a W/ prefix and after
  // other entries. Each script has its own validator: that of main.js does not make state.js count
  // as unchanged.
  const Case cases[] = {
      {"its validator", Get("/app/main.js", "GET", "If-None-Match: " + etag + "\r\n"),
       "304 Not Modified"},
      {"among others, weak", Get("/app/main.js", "GET", "If-None-Match: \"x\", W/" + etag + "\r\n"),
       "304 Not Modified"},
      {"another validator", Get("/app/main.js", "GET", "If-None-Match: \"x\"\r\n"), "200 OK"},
      {"another script's validator", Get("/app/state.js", "GET", "If-None-Match: " + etag + "\r\n"),
       "200 OK"},
      {"a change", Get("/app/main.js", "POST"), "405 Method Not Allowed"},
      {"no name", Get("/app/"), "404 Not Found"},
      {"an unknown name", Get("/app/main.mjs"), "404 Not Found"},
      {"the page by another name", Get("/app/index.html"), "404 Not Found"},
      {"a name below", Get("/app/x/main.js"), "404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.request).statusLine, "HTTP/1.1 " + c.status);
  }
  const RawResponse head = Ask(Get("/app/main.js", "HEAD"), true);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(main.body.size()));
  EXPECT_EQ(head.Header("ETag"), etag);
}

TEST(FileResponseTest, ContentDispositionKeepsPlainNamesAndEncodesOthers) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Replacement goes byte by byte: two characters of three UTF-8 bytes each give six underscores.
  // A space and a semicolon may stand inside the quotes and stay. A backslash would act as an
  // escape there, and CR and LF would end the header line, so they are replaced and survive only
  // percent-encoded.
  const Case cases[] = {
      {"scan.pdf", "inline; filename=\"scan.pdf\""},
      {"a b;c.pdf", "inline; filename=\"a b;c.pdf\""},
      {"x\\y.pdf", "inline; filename=\"x_y.pdf\"; filename*=UTF-8''x%5Cy.pdf"},
      {"日本.png", "inline; filename=\"______.png\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.png"},
      {"a\r\nb.pdf", "inline; filename=\"a__b.pdf\"; filename*=UTF-8''a%0D%0Ab.pdf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::ContentDisposition("inline", c.name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::testing
