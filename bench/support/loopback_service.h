// The service in this process for the benchmarks: a processor over a data
// root of its own, analysed by the loopback stand-in for the analysis
// service, and its HTTP server, listening on loopback when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "bench/support/corpus.h"
#include "processor/processor.h"
#include "tests/support/fake_analysis_server.h"

namespace tessaly::bench {

// Not for use from several threads but through `proc` and `server`, which
// are. `proc` is null when the processor could not be opened.
struct LoopbackService {
  // Over `count` generated documents, or those `documents` makes; serving
  // on a free port of 127.0.0.1 when `listen` (listening() says whether it
  // could).
  explicit LoopbackService(int count, bool listen = false);
  LoopbackService(const DataRoot::Documents& documents, bool listen);
  ~LoopbackService();  // closes the server
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  bool listening() const { return serving.joinable(); }
  uint16_t port() const { return server->port(); }

  DataRoot root;
  const std::string& base = root.base;
  testing::FakeAnalysisServer analysis;
  std::unique_ptr<processor::Processor> proc;
  std::unique_ptr<api::Server> server;
  std::thread serving;

 private:
  void start(bool listen);
};

// Puts a file into the inbox the way a scanner's copy does: written, not
// flushed (the service's own flushes are what is measured).
bool Drop(const std::string& path, const std::string& content);

}  // namespace tessaly::bench
