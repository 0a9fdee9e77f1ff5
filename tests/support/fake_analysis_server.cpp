/*
 * Serves HTTP on loopback with blocking calls: one thread accepts, and each accepted connection
 * gets a thread that reads a request, records it, asks the current handler for a reply and writes
 * it. Two locks split the shared state: mu_ covers the handler, the recorded requests and the stop
 * flag, connsMu_ the connection list and its closing flag. Shutdown sets both flags and shuts the
 * sockets down, so that blocked threads return and can be joined.
 */
#include "tests/support/fake_analysis_server.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "common/json_writer.h"

namespace tessaly::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Each step runs if the ones before it succeeded, so ec holds the first error. On failure no
// thread is started and the port stays 0.
FakeAnalysisServer::FakeAnalysisServer() : acceptor_(io_) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // The endpoint was bound with port 0, so the kernel's choice has to be read back.
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) {
    // Tests that use the server fail on their first request.
    port_ = 0;
    return;
  }
  // Set before the thread starts, since a request may come in at once.
  handler_ = [](const RecordedRequest&) { return DefaultReply(); };
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: delayed replies are released first, then open connections are cut, then the
// accept is woken, and after that the threads are joined. Joining earlier could wait on a thread
// still blocked in a read, an accept or a delay.
FakeAnalysisServer::~FakeAnalysisServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  {
    std::lock_guard lock(connsMu_);
    closing_ = true;
    // Shutting down instead of closing ends a blocked read or write while the descriptor stays
    // valid for the thread using it.
    for (auto& conn : conns_) ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
  }
  // Wakes the blocked accept: on Linux a listening socket that is shut down
  // fails every accept at once.
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  // No lock is needed here: the accept thread, the other user of the list, has ended.
  for (auto& conn : conns_) {
    if (conn->thread.joinable()) conn->thread.join();
  }
}

std::string FakeAnalysisServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/inference/v1/chat/completions";
}

void FakeAnalysisServer::ReplyWith(CannedReply reply) {
  SetHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeAnalysisServer::SetHandler(std::function<CannedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeAnalysisServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeAnalysisServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::string FakeAnalysisServer::ChatReply(std::string_view content) {
  JsonWriter out;
  out.BeginObject();
  out.Key("id");
  out.String("chatcmpl-test");
  out.Key("object");
  out.String("chat.completion");
  out.Key("choices");
  out.BeginArray();
  out.BeginObject();
  out.Key("index");
  out.Int(0);
  out.Key("message");
  out.BeginObject();
  out.Key("role");
  out.String("assistant");
  out.Key("content");
  out.String(content);
  out.EndObject();
  out.Key("finish_reason");
  out.String("stop");
  out.EndObject();
  out.EndArray();
  out.EndObject();
  return out.Take();
}

CannedReply FakeAnalysisServer::DefaultReply() {
  CannedReply reply;
  reply.body =
      ChatReply(R"({"category":"other","summary":"ok","full_text":"text","is_expense":false})");
  return reply;
}

std::string FakeAnalysisServer::DocumentIn(const RecordedRequest& request) {
  constexpr std::string_view kMarker = ";base64,";
  const size_t start = request.body.find(kMarker);
  if (start == std::string::npos) return "";
  const size_t begin = start + kMarker.size();
  const size_t end = request.body.find('"', begin);
  if (end == std::string::npos) return "";
  const std::string_view text(request.body.data() + begin, end - begin);
  // Four base64 characters decode to three bytes. "TQ==" gives n = 3 with padding 2, so one byte,
  // "M", remains after the resize.
  std::string data(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  // The decoder counts the padding's bytes too.
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  data.resize(static_cast<size_t>(n) - padding);
  return data;
}

void FakeAnalysisServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    // Held for the rest of the turn. A new connection is thus either listed before closing_ is
    // set, and gets shut down by the destructor, or finds closing_ set and is dropped.
    std::lock_guard lock(connsMu_);
    if (closing_) return;
    if (ec) continue;
    // Reap the connections that have ended.
    for (auto it = conns_.begin(); it != conns_.end();) {
      // The flag is the last thing a connection's thread sets, so this join hardly waits. Erasing
      // the entry also closes its socket.
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    auto& conn = conns_.emplace_back(std::make_unique<Connection>(std::move(socket)));
    // The raw pointer stays good while the list changes, because each Connection is held by its
    // own unique_ptr and is erased after its thread is joined.
    conn->thread = std::thread([this, c = conn.get()] {
      serve(*c);
      c->done.store(true);
    });
  }
}

// The handler is copied and called outside the lock, so a slow one does not hold up other
// connections, and it may itself call requests() or SetHandler without deadlock.
CannedReply FakeAnalysisServer::replyFor(const RecordedRequest& request) {
  std::function<CannedReply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    handler = handler_;
  }
  return handler(request);
}

bool FakeAnalysisServer::waitDelay(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and a stop that came before the wait began.
  stopped_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

void FakeAnalysisServer::DiscardBodies() { discarding_.store(true); }

void FakeAnalysisServer::serve(Connection& conn) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  std::string piece(256 << 10, '\0');  // the body is read through it
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // Lifts Beast's default body limit, which would turn large documents into errors.
    parser.body_limit(boost::none);
    http::read_header(conn.socket, buffer, parser, ec);
    if (ec) break;
    // A client that sends this header may hold its body back until it sees the interim 100
    // response.
    if (http::token_list(parser.get()[http::field::expect]).exists("100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      http::write(conn.socket, proceed, ec);
      if (ec) break;
    }
    // Read once per request, so a DiscardBodies call midway cannot leave half a body recorded.
    const bool keep = !discarding_.load();
    RecordedRequest recorded;
    while (!parser.is_done()) {
      // Set anew for each read, because the parser moves the pointer and lowers the size as it
      // fills the buffer. What was received is the capacity less what is left: 262144 - 200000 =
      // 62144 bytes.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      http::read(conn.socket, buffer, parser, ec);
      // Means that the piece is full, not that reading failed.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      const size_t got = piece.size() - parser.get().body().size;
      recorded.bodySize += got;
      if (keep) recorded.body.append(piece.data(), got);
    }
    if (ec) break;
    const auto& req = parser.get();

    recorded.method = std::string(req.method_string());
    recorded.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated name is not inserted again; its value is appended to the first.
      auto [it, inserted] = recorded.headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();

    // Recording happens before the delay, so a test can see a request whose reply is still
    // pending.
    CannedReply reply = replyFor(recorded);
    if (reply.delay.count() > 0 && !waitDelay(reply.delay)) break;

    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::server, "fake-analysis");
    res.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = std::move(reply.body);
    res.keep_alive(keepAlive);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    http::write(conn.socket, res, ec);
    if (ec || !keepAlive) break;
  }
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace tessaly::testing
