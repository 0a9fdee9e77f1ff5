// The real service binary with TESSALY_MODEL_URL pointing at the loopback
// stand-in: a dropped PDF reaches it as page images for the model named,
// FIREWORKS_API_KEY never goes to it, the stored copy is the file's own
// bytes under the ID of their hash, and the index says which model read it;
// a plain http:// URL to another machine is warned of at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/sha256.h"
#include "tests/support/archive_state.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/page_files.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The limit applies to each wait on its own, not to a whole test: a case with three waits that
// each just pass may take nearly a minute.
constexpr auto kTimeout = 20s;

TEST(BinaryModelTest, AnotherEndpointGetsPagesAndNeverTheFireworksKey) {
  struct Case {
    std::string modelKey;       // TESSALY_MODEL_KEY, unset when empty
    std::string authorization;  // the header that arrives; empty for none
  } cases[] = {{"", ""}, {"local-key", "Bearer local-key"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("TESSALY_MODEL_KEY=" + c.modelKey);
    FakeAnalysisServer analysis;
    TempDir home, scratch;
    ServiceProcess::Environment env = {{"HOME", home.path()},
                                       {"FIREWORKS_API_KEY", "fw-secret-key"},
                                       {"TESSALY_MODEL_URL", analysis.url()},
                                       {"TESSALY_MODEL", "local-vl"}};
    // In the first case the variable is left out altogether rather than set to an empty text.
    if (!c.modelKey.empty()) env["TESSALY_MODEL_KEY"] = c.modelKey;
    ServiceProcess service(env);
    ASSERT_TRUE(service.WaitForLog("Watching ~/documents/inbox/\n", kTimeout)) << service.output();

    // The PDF is finished in a scratch directory and then renamed into the inbox, so the service
    // never sees it half written. The test does not create the inbox itself: the rename needs the
    // one that is there once the banner is logged.
    WriteTestPdf(scratch / "two.pdf", {{200, 100, 255, 0, 0}, {100, 200, 0, 0, 255}});
    // The bytes are read before the move, as the scratch path is gone afterwards; both the ID and
    // the stored copy are checked against them.
    const std::string pdf = ReadTestFile(scratch / "two.pdf");
    const std::string id = Sha256Hex(pdf).substr(0, 12);
    std::filesystem::rename(scratch / "two.pdf", home / "documents/inbox/two.pdf");
    ASSERT_TRUE(service.WaitForLog("Processed: two.pdf", kTimeout)) << service.output();
    // The service has exited before the archive is read, so nothing is still writing to it.
    service.Stop(SIGTERM);
    EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();

    // Both pages travel in one request. Stopping here on any other count also keeps the index
    // below in range.
    ASSERT_EQ(analysis.requestCount(), 1u);
    const RecordedRequest request = analysis.requests()[0];
    EXPECT_EQ(request.target, "/inference/v1/chat/completions");
    if (c.authorization.empty()) {
      EXPECT_FALSE(request.headers.contains("authorization"));
    } else {
      EXPECT_EQ(request.headers.at("authorization"), c.authorization);
    }
    // The hosted model's key is looked for in every header value, so it would be found under
    // another name than authorization too.
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find("fw-secret-key"), std::string::npos) << name;
    }
    EXPECT_EQ(request.body.find("fw-secret-key"), std::string::npos);
    const json::value body = json::parse(request.body);
    EXPECT_EQ(body.at("model").as_string(), "local-vl");
    const json::array& parts = body.at("messages").at(0).at("content").as_array();
    // Two pages give three parts: one that is not checked here, then an image for each page.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].at("type").as_string(), "image_url");
    EXPECT_EQ(parts[2].at("type").as_string(), "image_url");
    EXPECT_TRUE(parts[1].at("image_url").at("url").as_string().starts_with("data:image/jpeg;"));

    const ArchiveState disk = ReadArchive(home / "documents");
    const processor::Document* doc = disk.Find(id);
    ASSERT_NE(doc, nullptr) << service.output();
    EXPECT_EQ(doc->Analysis, "local-vl");
    EXPECT_EQ(ReadTestFile(home / ("documents/store/" + id + ".pdf")), pdf);
    // This looks at the raw text of the index, so the space after the colon counts too.
    EXPECT_NE(ReadTestFile(home / "documents/index/master.json").find("\"analysis\": \"local-vl\""),
              std::string::npos);
    // The placeholder warning belongs to the hosted model alone.
    EXPECT_EQ(service.output().find("FIREWORKS_API_KEY"), std::string::npos) << service.output();
  }
}

TEST(BinaryModelTest, PlainHttpToAnotherMachineIsWarnedOfAtStart) {
  TempDir home;
  // The address is from a range reserved for documentation, and no paper is dropped, so the test
  // has nothing to send there.
  const std::string url = "http://192.0.2.10:8000/v1/chat/completions";
  ServiceProcess service({{"HOME", home.path()}, {"TESSALY_MODEL_URL", url}});
  ASSERT_TRUE(service.WaitForLog("Watching ~/documents/inbox/\n", kTimeout)) << service.output();
  service.Stop(SIGTERM);
  EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();
  EXPECT_NE(service.output().find(": Warning: TESSALY_MODEL_URL \"" + url +
                                  "\" is plain http:// to another machine: documents will "
                                  "cross the network unencrypted\n"),
            std::string::npos)
      << service.output();

  TempDir other;
  // No signal is sent here: the bad page limit alone must end the service with status 1.
  ServiceProcess refused({{"HOME", other.path()}, {"TESSALY_MODEL_PAGES", "none"}});
  EXPECT_EQ(refused.WaitExit(kTimeout), 1) << refused.output();
  EXPECT_NE(refused.output().find(
                ": Invalid TESSALY_MODEL_PAGES \"none\": not a whole number from 1 to 50\n"),
            std::string::npos)
      << refused.output();
}

}  // namespace
}  // namespace tessaly::testing
