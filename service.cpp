#include "service.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/ip/address_v6.hpp>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "api/ingest.h"
#include "api/server.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "watcher/watcher.h"

namespace tessaly {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Starts `body` in a detached thread that never takes the stop signals, so
// they keep their default action until the main thread waits for them.
// Threads that thread starts inherit the same mask.
template <class Body>
void StartTask(Body body) {
  const sigset_t stop = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  std::thread(std::move(body)).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Whether `addr` has the form the server listens on: "host:port" with a
// port from 1 to 65535 and a host that is empty (every interface), an IPv4
// address, an IPv6 address in brackets, or a name; why not otherwise.
Status CheckListenAddress(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port");
  const std::string_view host = addr.substr(0, colon), portText = addr.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      port == 0 || port > 65535) {
    return Fail("invalid port \"" + std::string(portText) + "\"");
  }
  if (host.starts_with('[') || host.ends_with(']')) {
    boost::system::error_code ec;
    if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) {
      boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    }
    if (host.size() < 2 || !host.starts_with('[') || !host.ends_with(']') || ec) {
      return Fail("invalid IPv6 address \"" + std::string(host) + "\"");
    }
    return {};
  }
  if (host.find_first_of(":/ ") != std::string_view::npos) {
    return Fail("invalid host \"" + std::string(host) + "\" (IPv6 addresses go in brackets)");
  }
  return {};
}

// A setting from the environment; empty when unset.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int RunService(std::unique_ptr<processor::Processor> proc, watcher::Settings watching) {
  // Released on purpose: the process ends with the service, and threads that
  // are still working hold plain pointers to it.
  processor::Processor* const processor = proc.release();

  std::string addr = Setting("TESSALY_ADDR");
  if (addr.empty()) addr = ":9900";
  if (Status valid = CheckListenAddress(addr); !valid) {
    Log("Invalid TESSALY_ADDR \"" + EscapeControl(addr) +
        "\": " + EscapeControl(valid.error().text()));
    std::_Exit(1);
  }
  api::ServerSettings serverSettings;
  serverSettings.token = Setting("TESSALY_TOKEN");

  api::RemoveLeftoverSpoolFiles();
  auto w = watcher::New(processor, JoinPath({processor->BaseDir(), "inbox"}), watching);
  if (!w) {
    Log("Failed to start watcher: " + w.error().text());
    std::_Exit(1);
  }
  watcher::Watcher* const inboxWatcher = w->release();
  StartTask([inboxWatcher] { inboxWatcher->Watch(); });

  api::Server* const server = api::NewServer(processor, std::move(serverSettings)).release();
  StartTask([server, addr] {
    const Status failed = server->Start(addr);
    Log("Server failed: " + failed.error().text());
    std::_Exit(1);
  });

  Log("Tessaly running on " + addr);
  Log("Watching ~/documents/inbox/");

  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int signal = 0;
  sigwait(&stop, &signal);

  Log("Shutting down...");
  inboxWatcher->Stop();
  // Work still in progress in other threads is abandoned.
  return 0;
}

}  // namespace tessaly
