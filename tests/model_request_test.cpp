// What an OpenAI-compatible endpoint other than the hosted model receives,
// against the loopback stand-in: the model name, a PDF's pages as images in
// order and how many, photos fitted and turned upright, the key only when
// there is one, and the JSON reply asked for until the endpoint refuses it;
// and what either receives for each format of phones and scanners.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "common/file.h"
#include "processor/kimi_client.h"
#include "render/page_image.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/page_files.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

using testing::CannedReply;
using testing::FakeAnalysisServer;
using testing::kRed;
using testing::kWhite;
using testing::Near;
using testing::RecordedRequest;
using testing::TempDir;
namespace json = boost::json;

// The parts of a request's one message, and the rest of its body.
struct Sent {
  json::object body;
  std::string text;                // the text part
  std::vector<std::string> urls;   // the image parts' data URLs, in order
  std::vector<std::string> order;  // each part's type, in order
};

Sent Read(const RecordedRequest& request) {
  Sent sent;
  json::value body = json::parse(request.body);
  sent.body = body.as_object();
  for (const json::value& part : body.at("messages").at(0).at("content").as_array()) {
    const std::string type(part.at("type").as_string());
    sent.order.push_back(type);
    if (type == "text") sent.text = part.at("text").as_string();
    if (type == "image_url") sent.urls.emplace_back(part.at("image_url").at("url").as_string());
  }
  return sent;
}

// The raster that a data URL of `mimeType` carries.
render::Raster Decode(const std::string& url, const std::string& mimeType, const TempDir& dir) {
  const std::string prefix = "data:" + mimeType + ";base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  RecordedRequest carrier;
  carrier.body = R"({"messages":[{"content":[{"image_url":{"url":")" + url + R"("}}]}]})";
  testing::WriteTestFile(dir / "decoded", FakeAnalysisServer::DocumentIn(carrier));
  Result<render::Raster> raster = render::RenderPage(dir / "decoded", 0, {});
  EXPECT_TRUE(raster) << raster.error().text();
  return raster ? *raster : render::Raster{};
}

KimiSettings Compatible(const std::string& url) {
  return {.apiURL = url,
          .model = "qwen2.5-vl-7b",
          .form = RequestForm::kCompatible,
          .analysis = "qwen2.5-vl-7b"};
}

TEST(ModelRequestTest, PdfPagesAsImagesInOrder) {
  struct Case {
    int pages, maxPages;
    std::string note;
  } cases[] = {
      {1, 8, "The document has 1 page; it follows as an image."},
      {3, 8, "The document has 3 pages; they follow as images, in order."},
      {3, 3, "The document has 3 pages; they follow as images, in order."},
      {5, 2,
       "The document has 5 pages; the first 2 follow as images, in order, and 3 are left out."},
      {2, 1, "The document has 2 pages; the first 1 follows as an image, and 1 is left out."},
  };
  // Each page a size and colour of its own: A4 at 200 dpi is fitted to
  // 2,048 pixels; the others are drawn at 200 dpi.
  const std::vector<testing::PdfPage> pages = {{595, 842, 255, 0, 0},
                                               {144, 72, 0, 255, 0},
                                               {72, 144, 0, 0, 255},
                                               {216, 72, 255, 255, 0},
                                               {72, 72, 0, 255, 255}};
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1447, 2048}, {400, 200}, {200, 400}, {600, 200}, {200, 200}};
  const std::vector<int> colours[] = {
      {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}};

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages, " + std::to_string(c.maxPages) + " sent");
    TempDir dir;
    testing::WriteTestPdf(dir / "scan.pdf", {pages.begin(), pages.begin() + c.pages});
    auto file = FileReader::Open(dir / "scan.pdf");
    ASSERT_TRUE(file);
    FakeAnalysisServer server;
    KimiSettings settings = Compatible(server.url());
    settings.maxPages = c.maxPages;
    KimiClient client(settings);
    Result<KimiResult> result = client.Analyze(*file, "application/pdf");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Analysis, "qwen2.5-vl-7b");

    ASSERT_EQ(server.requestCount(), 1u);
    const Sent sent = Read(server.requests()[0]);
    EXPECT_EQ(sent.body.at("model").as_string(), "qwen2.5-vl-7b");
    const int sentPages = std::min(c.pages, c.maxPages);
    // The instruction first, with the note before it, then the pages.
    ASSERT_EQ(sent.order.size(), size_t(sentPages) + 1);
    EXPECT_EQ(sent.order[0], "text");
    EXPECT_TRUE(sent.text.starts_with(c.note + "\n\nAnalyze this document and extract:"))
        << sent.text.substr(0, 120);
    ASSERT_EQ(sent.urls.size(), size_t(sentPages));
    for (int i = 0; i < sentPages; ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      const render::Raster image = Decode(sent.urls[i], "image/jpeg", dir);
      EXPECT_EQ(image.width, sizes[i].width);
      EXPECT_EQ(image.height, sizes[i].height);
      if (image.bands == 3) {
        EXPECT_TRUE(Near(testing::PixelAt(image, image.width / 2, image.height / 2), colours[i]));
      }
    }
  }
}

// A photo over the size limit is scaled down and turned upright; one within
// it is turned upright too: a 3,000 x 1,200 photo stored turned by each
// orientation arrives as 2,048 x 819 with its red block at the top left.
TEST(ModelRequestTest, PhotosFittedAndUpright) {
  TempDir dir;
  FakeAnalysisServer server;
  KimiClient client(Compatible(server.url()));
  const render::Raster upright = testing::MarkedRaster(3000, 1200, 1000, 400);
  for (const int orientation : {1, 3, 6, 8}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::string path = dir / ("photo" + std::to_string(orientation) + ".jpg");
    testing::WriteTestImage(path, testing::StoredForOrientation(upright, orientation), orientation);
    const std::string bytes = testing::ReadTestFile(path);
    ASSERT_TRUE(client.Analyze(bytes, "image/jpeg"));
    const Sent sent = Read(server.requests().back());
    ASSERT_EQ(sent.urls.size(), 1u);
    // A photo has no page count before the instruction.
    EXPECT_TRUE(sent.text.starts_with("Analyze this document and extract:"));
    const render::Raster image = Decode(sent.urls[0], "image/jpeg", dir);
    EXPECT_EQ(image.width, 2048);
    EXPECT_EQ(image.height, 819);
    EXPECT_TRUE(Near(testing::PixelAt(image, 100, 100), {255, 0, 0}));
    EXPECT_TRUE(Near(testing::PixelAt(image, 2000, 100), {255, 255, 255}));
    EXPECT_TRUE(Near(testing::PixelAt(image, 100, 800), {255, 255, 255}));
  }
  // A small PNG comes as it is shown, as JPEG.
  testing::WriteTestImage(dir / "small.png", testing::MarkedRaster(40, 30, 20, 15));
  ASSERT_TRUE(client.Analyze(testing::ReadTestFile(dir / "small.png"), "image/png"));
  const render::Raster small = Decode(Read(server.requests().back()).urls.at(0), "image/jpeg", dir);
  EXPECT_EQ(small.width, 40);
  EXPECT_EQ(small.height, 30);
}

// Each format as each endpoint gets it: the hosted model PDF, PNG and JPEG
// files as they are and the other formats as upright JPEG images of their
// pages, another endpoint every image as upright JPEG images; a multi-page
// TIFF as its pages in order, with the line that counts them.
TEST(ModelRequestTest, EachFormatAsEachEndpointReadsIt) {
  TempDir dir;
  const render::Raster marked = testing::MarkedRaster(60, 40, 20, 10);
  const render::Raster blank = testing::MarkedRaster(60, 40, 0, 0);
  struct File {
    std::string name, mimeType;
    int pages;  // of the red-marked page, then blank ones in turn
    bool asItIsToTheHostedModel;
  };
  std::vector<File> files = {
      {"phone.heic", "image/heic", 1, false}, {"phone.heif", "image/heif", 1, false},
      {"web.webp", "image/webp", 1, false},   {"scan.tif", "image/tiff", 1, false},
      {"scan3.tiff", "image/tiff", 3, false}, {"shot.png", "image/png", 1, true},
  };
  for (const File& f : files) {
    if (f.pages == 1) testing::WriteTestImage(dir / f.name, marked);
  }
  testing::WriteTestTiff(dir / "scan3.tiff", {marked, blank, marked});
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string name = "photo" + std::to_string(orientation) + ".jpg";
    testing::WriteTestImage(dir / name, testing::StoredForOrientation(marked, orientation),
                            orientation);
    files.push_back({name, "image/jpeg", 1, true});
  }

  FakeAnalysisServer server;
  for (const bool hosted : {true, false}) {
    const KimiSettings settings =
        hosted ? KimiSettings{.apiKey = "k", .apiURL = server.url()} : Compatible(server.url());
    const KimiClient client(settings);
    for (const File& f : files) {
      SCOPED_TRACE(f.name + (hosted ? " to the hosted model" : " to another endpoint"));
      const std::string bytes = testing::ReadTestFile(dir / f.name);
      Result<KimiResult> result = client.Analyze(bytes, f.mimeType);
      ASSERT_TRUE(result) << result.error().text();
      const Sent sent = Read(server.requests().back());
      if (hosted && f.asItIsToTheHostedModel) {
        EXPECT_EQ(sent.order, (std::vector<std::string>{"image_url", "text"}));
        EXPECT_EQ(FakeAnalysisServer::DocumentIn(server.requests().back()), bytes);
        EXPECT_TRUE(sent.urls.at(0).starts_with("data:" + f.mimeType + ";base64,"));
        continue;
      }
      // The instruction after the images for the hosted model, before them
      // for another endpoint; a count of pages only for several.
      std::vector<std::string> order(f.pages, "image_url");
      order.insert(hosted ? order.end() : order.begin(), "text");
      EXPECT_EQ(sent.order, order);
      const std::string note =
          f.pages == 1 ? "" : "The document has 3 pages; they follow as images, in order.\n\n";
      EXPECT_TRUE(sent.text.starts_with(note + "Analyze this document and extract:"))
          << sent.text.substr(0, 80);
      ASSERT_EQ(sent.urls.size(), size_t(f.pages));
      for (int page = 0; page < f.pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const render::Raster image = Decode(sent.urls[page], "image/jpeg", dir);
        ASSERT_EQ(image.width, 60);
        ASSERT_EQ(image.height, 40);
        EXPECT_TRUE(Near(testing::PixelAt(image, 4, 4), page == 1 ? kWhite : kRed));
        EXPECT_TRUE(Near(testing::PixelAt(image, 50, 30), kWhite));
      }
    }
  }
}

TEST(ModelRequestTest, PdfAsItIsWhenAsked) {
  TempDir dir;
  testing::WriteTestPdf(dir / "scan.pdf", {{200, 100, 255, 0, 0}});
  const std::string bytes = testing::ReadTestFile(dir / "scan.pdf");
  FakeAnalysisServer server;
  KimiSettings settings = Compatible(server.url());
  settings.sendPdf = true;
  ASSERT_TRUE(KimiClient(settings).Analyze(bytes, "application/pdf"));
  const Sent sent = Read(server.requests().at(0));
  EXPECT_EQ(sent.order, (std::vector<std::string>{"text", "image_url"}));
  EXPECT_TRUE(sent.text.starts_with("Analyze this document"));
  EXPECT_EQ(FakeAnalysisServer::DocumentIn(server.requests()[0]), bytes);
  EXPECT_TRUE(sent.urls.at(0).starts_with("data:application/pdf;base64,"));
}

TEST(ModelRequestTest, AuthorizationOnlyWithAKey) {
  FakeAnalysisServer server;
  for (const std::string key : {"", "local-key"}) {
    KimiSettings settings = Compatible(server.url());
    settings.apiKey = key;
    TempDir dir;
    testing::WriteTestImage(dir / "p.png", testing::MarkedRaster(4, 4, 2, 2));
    ASSERT_TRUE(KimiClient(settings).Analyze(testing::ReadTestFile(dir / "p.png"), "image/png"));
    const RecordedRequest request = server.requests().back();
    if (key.empty()) {
      EXPECT_FALSE(request.headers.contains("authorization"));
    } else {
      EXPECT_EQ(request.headers.at("authorization"), "Bearer local-key");
    }
  }
}

TEST(ModelRequestTest, UnreadableFilesFailBeforeAnythingIsSent) {
  FakeAnalysisServer server;
  KimiClient client(Compatible(server.url()));
  Result<KimiResult> result = client.Analyze(std::string("%PDF-1.4 not really"), "application/pdf");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("cannot make images of the document: cannot read "))
      << result.error().text();
  EXPECT_FALSE(result.error().mayPass());
  EXPECT_EQ(server.requestCount(), 0u);
}

// An endpoint that answers 400 to response_format is asked again without it,
// and not asked for it again; one that refuses either way is not taken to
// refuse response_format.
TEST(ModelRequestTest, JsonReplyDroppedAfterA400) {
  TempDir dir;
  testing::WriteTestImage(dir / "p.png", testing::MarkedRaster(4, 4, 2, 2));
  const std::string png = testing::ReadTestFile(dir / "p.png");
  auto asksForJson = [](const RecordedRequest& r) {
    return json::parse(r.body).as_object().contains("response_format");
  };

  FakeAnalysisServer refusing;
  refusing.SetHandler([&](const RecordedRequest& r) {
    if (asksForJson(r)) return CannedReply{.status = 400, .body = "unknown field response_format"};
    return FakeAnalysisServer::DefaultReply();
  });
  KimiClient client(Compatible(refusing.url()));
  ASSERT_TRUE(client.Analyze(png, "image/png"));
  ASSERT_TRUE(client.Analyze(png, "image/png"));
  std::vector<bool> asked;
  for (const RecordedRequest& r : refusing.requests()) asked.push_back(asksForJson(r));
  EXPECT_EQ(asked, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(json::parse(refusing.requests()[0].body).at("response_format"),
            json::parse(R"({"type":"json_object"})"));

  FakeAnalysisServer bad;
  bad.ReplyWith({.status = 400, .body = "image too large"});
  KimiClient other(Compatible(bad.url()));
  Result<KimiResult> refused = other.Analyze(png, "image/png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "API error 400: image too large");
  EXPECT_FALSE(refused.error().mayPass());
  ASSERT_FALSE(other.Analyze(png, "image/png"));
  asked.clear();
  for (const RecordedRequest& r : bad.requests()) asked.push_back(asksForJson(r));
  EXPECT_EQ(asked, (std::vector<bool>{true, false, true, false}));

  // The hosted form never asks for it.
  FakeAnalysisServer hosted;
  ASSERT_TRUE(KimiClient({.apiKey = "k", .apiURL = hosted.url()}).Analyze(png, "image/png"));
  EXPECT_FALSE(asksForJson(hosted.requests().at(0)));
}

}  // namespace
}  // namespace tessaly::processor
