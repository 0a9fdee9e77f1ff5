// Which analysis reads a document again: POST /doc/<id>/analyze with {} (the
// one new papers get), {"with": "model"} or {"with": "builtin"}, refused
// with 409 when that one is not set up; and the index's "analysis" key that
// says which one read it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "processor/processor.h"
#include "tests/support/archive_state.h"
#include "tests/support/fake_analyzer.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using processor::KimiResult;

// A data root whose new papers go to `newPapers`, served on a loopback port.
struct Served : ServedProcessor {
  // `newPapers` reads what is archived and what {} asks for; a null `model` or `builtin` leaves
  // that choice not set up.
  Served(const std::string& baseDir, std::shared_ptr<FakeAnalyzer> newPapers,
         std::shared_ptr<FakeAnalyzer> model, std::shared_ptr<FakeAnalyzer> builtin)
      : ServedProcessor(Opened(baseDir, newPapers, model, builtin)) {}

  // Static, because it runs to make the base class's argument, before this object's base exists.
  static std::unique_ptr<processor::Processor> Opened(const std::string& baseDir,
                                                      std::shared_ptr<FakeAnalyzer> newPapers,
                                                      std::shared_ptr<FakeAnalyzer> model,
                                                      std::shared_ptr<FakeAnalyzer> builtin) {
    auto opened = processor::Processor::Open(
        {.baseDir = baseDir, .analyzer = newPapers, .model = model, .builtin = builtin});
    // gtest evaluates the streamed text only on failure, so error() is not called on a Processor
    // that opened.
    EXPECT_TRUE(opened) << opened.error().text();
    // ASSERT_TRUE needs a function returning void, so a failed open is recorded above and null is
    // returned here.
    return opened ? std::move(*opened) : nullptr;
  }

  RawResponse Analyze(const std::string& id, const std::string& body) {
    // Content-Length follows the body: "{}" sends 2, and an empty body sends 0 rather than leaving
    // the header out.
    const std::string request = "POST /doc/" + id +
                                "/analyze HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // Without an answer the default response is returned, so the caller's status check fails
    // instead of an empty optional being read.
    return Exchange(server->port(), request).value_or(RawResponse{});
  }
};

// A fake that gives this same result for each document it reads; the category and analysis name
// then show in the index which fake did the reading.
std::shared_ptr<FakeAnalyzer> Answering(std::string category, std::string analysis) {
  auto analyzer = std::make_shared<FakeAnalyzer>();
  analyzer->Answer(
      KimiResult{.Category = std::move(category), .Summary = "s", .Analysis = analysis});
  return analyzer;
}

TEST(AnalysisChoiceTest, EachChoiceReadsWithItsAnalysis) {
  // Locals are destroyed in reverse order, so `served` goes before its data root and the log
  // capture do.
  LogCapture logs;
  TempDir home;
  const std::string base = home / "documents";
  // New papers are read built-in; the model serves {"with": "model"}.
  auto builtin = Answering("receipt", "builtin");
  auto model = Answering("invoice", "qwen2.5-vl");
  // The same fake stands in two places, so {} and {"with":"builtin"} both give "receipt".
  Served served(base, builtin, model, builtin);
  WriteTestFile(base + "/inbox/a.pdf", "paper a");
  ASSERT_TRUE(served.proc->ProcessFile(base + "/inbox/a.pdf"));
  const std::string id = IdOf("paper a");

  // The rows share one document and run in order, so each starts from what the last one left. The
  // first four alternate between the fakes, so each must change the stored category; the rows
  // after them expect the "receipt" that the fourth left, which a refused request must not alter.
  struct Case {
    std::string body;
    std::string status;
    std::string category, analysis;  // of the document afterwards
  } cases[] = {
      {R"({"with":"model"})", "HTTP/1.1 200 OK", "invoice", "qwen2.5-vl"},
      {"{}", "HTTP/1.1 200 OK", "receipt", "builtin"},
      {R"({"with": "model"})", "HTTP/1.1 200 OK", "invoice", "qwen2.5-vl"},
      {R"({"with":"builtin"})", "HTTP/1.1 200 OK", "receipt", "builtin"},
      {"", "HTTP/1.1 200 OK", "receipt", "builtin"},
      {R"({"with":"kimi"})", "HTTP/1.1 400 Bad Request", "receipt", "builtin"},
      {R"({"with":true})", "HTTP/1.1 400 Bad Request", "receipt", "builtin"},
      {R"({"using":"model"})", "HTTP/1.1 400 Bad Request", "receipt", "builtin"},
      {R"(["model"])", "HTTP/1.1 400 Bad Request", "receipt", "builtin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const RawResponse answer = served.Analyze(id, c.body);
    EXPECT_EQ(answer.statusLine, c.status) << answer.body;
    // Read again from the data root for each row, so that the check is on what was saved, not on
    // what the answer says.
    const ArchiveState disk = ReadArchive(base);
    const processor::Document* doc = disk.Find(id);
    // ASSERT, since the lines below dereference `doc`.
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->Category, c.category);
    EXPECT_EQ(doc->Analysis, c.analysis);
  }
  EXPECT_EQ(served.Analyze(id, R"({"with":"kimi"})").body,
            "Field \"with\" must be \"builtin\" or \"model\"\n");
  // Only the first and third rows reach the model; {"using":"model"} and ["model"] name it too,
  // but are refused before any reading.
  EXPECT_EQ(model->calls().size(), 2u);
}

TEST(AnalysisChoiceTest, AChoiceNotSetUpIsRefusedWith409) {
  LogCapture logs;
  TempDir home;
  const std::string base = home / "documents";
  auto builtin = Answering("receipt", "builtin");
  // New papers still have an analysis here, but the places for both named choices are null. That
  // its results are marked "builtin" does not make {"with":"builtin"} available.
  Served served(base, builtin, nullptr, nullptr);
  WriteTestFile(base + "/inbox/a.pdf", "paper a");
  ASSERT_TRUE(served.proc->ProcessFile(base + "/inbox/a.pdf"));
  const std::string id = IdOf("paper a");

  // A refused choice must not fall back on the analysis for new papers; the call count at the end
  // would then be above 1.
  const RawResponse model = served.Analyze(id, R"({"with":"model"})");
  EXPECT_EQ(model.statusLine, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(
      model.body,
      "No model is set up: set TESSALY_MODEL_URL, or FIREWORKS_API_KEY for the hosted model\n");
  const RawResponse other = served.Analyze(id, R"({"with":"builtin"})");
  EXPECT_EQ(other.statusLine, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(
      other.body,
      "The built-in analysis is not in use: start the service with TESSALY_ANALYSIS=builtin\n");
  EXPECT_EQ(builtin->calls().size(), 1u);  // the archiving alone
}

}  // namespace
}  // namespace tessaly::testing
