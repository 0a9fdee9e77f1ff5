/*
 * Runs an API server over a processor in a background thread, which starts only once the server
 * listens on a port the system picked.
 */
#include "tests/support/served_processor.h"

#include <gtest/gtest.h>

#include "tests/support/open_processor.h"

namespace tessaly::testing {

ServedProcessor::ServedProcessor(const std::string& baseDir, api::ServerSettings serverSettings)
    : ServedProcessor(OpenProcessor(baseDir), std::move(serverSettings)) {}

ServedProcessor::ServedProcessor(std::unique_ptr<processor::Processor> opened,
                                 api::ServerSettings serverSettings)
    : proc(std::move(opened)) {
  server = api::NewServer(proc.get(), std::move(serverSettings));
  const Status listening = server->Listen("127.0.0.1:0");
  EXPECT_TRUE(listening) << listening.error().text();
  if (listening) serving = std::thread([this] { server->Serve(); });
}

ServedProcessor::~ServedProcessor() {
  // No thread exists when listening failed. Close has to come before join, which waits for Serve
  // to return.
  if (serving.joinable()) {
    server->Close();
    serving.join();
  }
}

}  // namespace tessaly::testing
