// A loopback HTTP/1.1 server standing in for the analysis service.
//
// It listens on 127.0.0.1 on a port of its own choosing from construction to
// destruction, records every request it receives and answers each with a
// canned reply, or with one computed per request. Requests on several
// connections are served at once (a thread per connection); connections are
// kept alive when the client asks; bodies have no size limit, and are read in
// pieces. May be used from several threads.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaly::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;                            // empty once the server discards bodies
  uint64_t bodySize = 0;                       // the bytes of the body received
  std::map<std::string, std::string> headers;  // names lower-cased; repeats joined by ", "
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};          // waited before answering
  std::map<std::string, std::string> headers;  // further reply headers
};

class FakeAnalysisServer {
 public:
  // Listening and serving when it returns.
  FakeAnalysisServer();
  // Stops accepting, cuts open connections (a delayed reply is not sent) and
  // joins every thread.
  ~FakeAnalysisServer();
  FakeAnalysisServer(const FakeAnalysisServer&) = delete;
  FakeAnalysisServer& operator=(const FakeAnalysisServer&) = delete;

  // "http://127.0.0.1:PORT/inference/v1/chat/completions"
  std::string url() const;
  unsigned short port() const { return port_; }

  // Every later request gets this reply.
  void ReplyWith(CannedReply reply);
  // Every later request gets the reply computed by `handler`, which may run
  // on several threads at once.
  void SetHandler(std::function<CannedReply(const RecordedRequest&)> handler);

  // From now on, request bodies are read in pieces and counted, not kept:
  // the server's memory stays flat however large they are.
  void DiscardBodies();

  // Everything received so far, in the order the requests were complete.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;

  // A chat-completions reply body whose choices[0].message.content is `content`.
  static std::string ChatReply(std::string_view content);
  // The reply served until ReplyWith or SetHandler: 200 with a valid result
  // (category "other", summary "ok", full_text "text", is_expense false).
  static CannedReply DefaultReply();
  // The document's bytes that `request` carries in its base64 data URL;
  // empty when it carries none.
  static std::string DocumentIn(const RecordedRequest& request);

 private:
  struct Connection {
    boost::asio::ip::tcp::socket socket;
    std::thread thread;
    std::atomic<bool> done{false};
    explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  };

  void acceptLoop();
  void serve(Connection& conn);
  CannedReply replyFor(const RecordedRequest& request);
  // Waits for `delay` or until the server stops; returns false when it stopped.
  bool waitDelay(std::chrono::milliseconds delay);

  // Set once at construction.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread acceptThread_;

  std::atomic<bool> discarding_{false};  // set by DiscardBodies

  mutable std::mutex mu_;
  std::condition_variable stopped_;                             // signalled when stopping_ is set
  bool stopping_ = false;                                       // guarded by mu_
  std::function<CannedReply(const RecordedRequest&)> handler_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;                       // guarded by mu_

  std::mutex connsMu_;
  bool closing_ = false;                          // guarded by connsMu_
  std::list<std::unique_ptr<Connection>> conns_;  // guarded by connsMu_
};

}  // namespace tessaly::testing
