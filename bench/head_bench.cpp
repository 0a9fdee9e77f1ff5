// Writing an answer's head: the connection's SerializeHead, which appends
// to a string, beside Beast's serializer writing the same bytes, for the
// /health answer and for a document's answer with more fields.
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <map>
#include <string>

#include "api/connection.h"
#include "api/message.h"

namespace tessaly::bench {
namespace {

const std::string kDate = "Mon, 02 Jan 2006 15:04:05 GMT";

api::Response HealthAnswer() {
  api::Response resp;
  resp.headers = {{"Access-Control-Allow-Headers", "Content-Type"},
                  {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                  {"Access-Control-Allow-Origin", "*"}};
  resp.body = "{\"status\":\"ok\"}\n";
  return resp;
}

api::Response DocumentAnswer() {
  api::Response resp = HealthAnswer();
  resp.headers["Content-Type"] = "application/json";
  resp.headers["ETag"] = "\"3f2a9c01b7de-1767225600123456\"";
  resp.headers["X-Content-Type-Options"] = "nosniff";
  resp.body = std::string(4000, 'x');
  return resp;
}

// Reference: the same head as Beast's serializer writes it, from a Beast
// message with the same fields in the same order.
std::string BeastHead(const api::Response& resp, std::string_view date) {
  namespace http = boost::beast::http;
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(resp.status));
  for (const auto& [name, value] : resp.headers) head.insert(name, value);
  head.insert(http::field::date, date);
  head.insert(http::field::content_length, std::to_string(resp.body.size()));
  if (!resp.headers.contains("Content-Type")) {
    head.insert(http::field::content_type, "text/plain; charset=utf-8");
  }
  http::response_serializer<http::empty_body> serializer(head);
  serializer.split(true);
  std::string out;
  boost::beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      for (boost::asio::const_buffer piece : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(piece.data()), piece.size());
      }
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// Skips the run unless both ways write the same bytes.
bool SameBytes(benchmark::State& state, const api::Response& resp) {
  if (api::SerializeHead(resp, 11, true, kDate) == BeastHead(resp, kDate)) return true;
  state.SkipWithError("the two heads differ");
  return false;
}

void BM_SerializeHeadHealth(benchmark::State& state) {
  const api::Response resp = HealthAnswer();
  if (!SameBytes(state, resp)) return;
  for (auto _ : state) benchmark::DoNotOptimize(api::SerializeHead(resp, 11, true, kDate));
}
void BM_BeastSerializerHeadHealth(benchmark::State& state) {
  const api::Response resp = HealthAnswer();
  if (!SameBytes(state, resp)) return;
  for (auto _ : state) benchmark::DoNotOptimize(BeastHead(resp, kDate));
}
void BM_SerializeHeadDocument(benchmark::State& state) {
  const api::Response resp = DocumentAnswer();
  if (!SameBytes(state, resp)) return;
  for (auto _ : state) benchmark::DoNotOptimize(api::SerializeHead(resp, 11, true, kDate));
}
void BM_BeastSerializerHeadDocument(benchmark::State& state) {
  const api::Response resp = DocumentAnswer();
  if (!SameBytes(state, resp)) return;
  for (auto _ : state) benchmark::DoNotOptimize(BeastHead(resp, kDate));
}
// Beside them, the date that every answer formats.
void BM_FormatHTTPDate(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(api::FormatHTTPDate(now));
}

BENCHMARK(BM_SerializeHeadHealth);
BENCHMARK(BM_BeastSerializerHeadHealth);
BENCHMARK(BM_SerializeHeadDocument);
BENCHMARK(BM_BeastSerializerHeadDocument);
BENCHMARK(BM_FormatHTTPDate);

}  // namespace
}  // namespace tessaly::bench
