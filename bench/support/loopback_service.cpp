/*
 * Assembles the service from the processor outwards: the processor is opened against the loopback
 * analysis URL, the server is built on it, and a thread serves once listening has succeeded.
 */
#include "bench/support/loopback_service.h"

#include <fcntl.h>

#include "common/file.h"
#include "processor/kimi_client.h"

namespace tessaly::bench {

LoopbackService::LoopbackService(int count, bool listen) : root(count) { start(listen); }

LoopbackService::LoopbackService(const DataRoot::Documents& documents, bool listen)
    : root(documents) {
  start(listen);
}

void LoopbackService::start(bool listen) {
  auto opened = processor::Processor::Open(
      {.baseDir = base,
       .analyzer = std::make_unique<processor::KimiClient>(
           processor::KimiSettings{.apiKey = "k", .apiURL = analysis.url()})});
  // Leaves `server` null too, so port() must not be called then.
  if (!opened) return;
  proc = std::move(*opened);
  server = std::make_unique<api::Server>(proc.get());
  // Port 0 lets the system pick a free one.
  if (listen && server->Listen("127.0.0.1:0")) {
    serving = std::thread([this] { (void)server->Serve(); });
  }
}

LoopbackService::~LoopbackService() {
  // Closed before the join, which waits for Serve to return.
  if (server) server->Close();
  if (serving.joinable()) serving.join();
}

bool Drop(const std::string& path, const std::string& content) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.valid() && WriteAll(fd.get(), content, path) && fd.close();
}

}  // namespace tessaly::bench
