// The whole service with TESSALY_ANALYSIS=builtin, traced with strace while a
// paper is dropped and a photo uploaded: both are archived with the fields
// read on this machine, no connection is ever attempted (the model's key is
// set all the same), and every commit keeps its order of flushes and renames.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "tests/support/eventually.h"
#include "tests/support/papers.h"
#include "tests/support/raw_http.h"
#include "tests/support/service_process.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 60s;

TEST(BuiltinServiceTest, ReadsPapersWithoutAnyConnectionAndKeepsTheCommitOrder) {
  TempDir home;
  const std::string baseDir = home.path() + "/documents";
  const std::string tracePath = home.path() + "/trace.txt";
  const Paper invoice = MakePaper("invoice", "de", PaperForm::kTextPdf, 11);
  const Paper receipt = MakePaper("receipt", "en", PaperForm::kPhotoPng, 12);
  ASSERT_TRUE(WritePaper(invoice, home / invoice.name));
  ASSERT_TRUE(WritePaper(receipt, home / receipt.name));
  const std::string invoiceBytes = ReadTestFile(home / invoice.name);
  const std::string receiptBytes = ReadTestFile(home / receipt.name);

  const uint16_t port = FreeLoopbackPort();
  std::vector<std::string> args = StraceArgs(tracePath, "connect");
  args.push_back(TESSALY_BINARY);
  ServiceProcess service({{"HOME", home.path()},
                          {"TESSALY_ADDR", "127.0.0.1:" + std::to_string(port)},
                          {"TESSALY_ANALYSIS", "builtin"},
                          {"FIREWORKS_API_KEY", "a-key-that-must-not-be-used"},
                          {"PATH", "/usr/bin:/bin"}},
                         "", "/usr/bin/strace", args);
  ASSERT_TRUE(service.WaitForLog("Watching ~/documents/inbox/", kTimeout)) << service.output();
  EXPECT_TRUE(service.output().find("Built-in analysis: documents are read on this machine (OCR "
                                    "languages eng+deu+fra)") != std::string::npos)
      << service.output();
  EXPECT_EQ(service.output().find("FIREWORKS_API_KEY"), std::string::npos) << service.output();

  WriteTestFile(baseDir + "/inbox/" + invoice.name, invoiceBytes);
  ASSERT_TRUE(Eventually(kTimeout, [&] {
    return !std::filesystem::exists(baseDir + "/inbox/" + invoice.name);
  })) << service.output();
  // The upload is answered once the photo is read, which OCR makes slow on a busy machine.
  RawConnection upload;
  ASSERT_TRUE(Eventually(kTimeout, [&] { return upload.Connect(port); }));
  upload.Send(UploadRequest(port, receipt.name, receiptBytes));
  const std::optional<RawResponse> uploaded = upload.Read(false, kTimeout);
  ASSERT_TRUE(uploaded.has_value()) << service.output();
  ASSERT_EQ(uploaded->statusLine, "HTTP/1.1 200 OK") << uploaded->body << service.output();

  // The fields the service keeps are the built-in analysis's.
  for (const auto& [paper, bytes] :
       {std::pair{&invoice, &invoiceBytes}, std::pair{&receipt, &receiptBytes}}) {
    std::optional<RawResponse> doc =
        Exchange(port, "GET /doc/" + Sha256Hex(*bytes).substr(0, 12) +
                           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(doc.has_value());
    EXPECT_NE(doc->body.find("\"category\":\"" + paper->category + "\""), std::string::npos)
        << doc->body;
    EXPECT_NE(doc->body.find("\"vendor\":\"" + paper->vendor + "\""), std::string::npos)
        << doc->body;
  }

  const std::string trace = ReadTestFile(tracePath);
  ::kill(std::atoi(trace.c_str()), SIGTERM);
  ASSERT_EQ(service.WaitExit(kTimeout), 0) << service.output();
  const std::vector<TracedCall> calls = ReadTrace(ReadTestFile(tracePath));
  std::vector<std::string> connects;
  for (const TracedCall& call : calls) {
    if (call.name == "connect") connects.push_back(call.arguments);
  }
  EXPECT_EQ(connects, std::vector<std::string>{});
  EXPECT_EQ(CommitOrderBreaches(calls, baseDir), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaly::testing
