// A Processor over a data root and its API server on a free loopback port,
// serving in a thread of its own until destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "processor/processor.h"

namespace tessaly::testing {

struct ServedProcessor {
  // Loads the catalogue under `baseDir` and starts serving with `settings`;
  // fails the current test when the server cannot listen.
  explicit ServedProcessor(const std::string& baseDir, api::ServerSettings settings = {});
  // Serves `opened` (which must not be nullptr) likewise.
  explicit ServedProcessor(std::unique_ptr<processor::Processor> opened,
                           api::ServerSettings settings = {});
  ~ServedProcessor();  // closes the server and waits for its thread
  ServedProcessor(const ServedProcessor&) = delete;
  ServedProcessor& operator=(const ServedProcessor&) = delete;

  std::unique_ptr<processor::Processor> proc;
  std::unique_ptr<api::Server> server;
  std::thread serving;
};

}  // namespace tessaly::testing
