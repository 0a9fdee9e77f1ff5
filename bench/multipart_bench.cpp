// Feed throughput of the multipart reader for one large file part, passed to
// a sink that drops it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

#include "api/multipart.h"

namespace tessaly::api {
namespace {

constexpr char kType[] = "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW";
constexpr char kDash[] = "------WebKitFormBoundary7MA4YWxkTrZu0gW";

// A body with one file part of `size` bytes: random bytes, or text made of
// line breaks and near-delimiters that keep the matcher busy.
std::string Body(size_t size, bool nearDelimiters) {
  std::string content;
  content.reserve(size);
  if (nearDelimiters) {
    const std::string piece = std::string("\r\n") + std::string(kDash).substr(0, 20) + "x";
    while (content.size() < size) content += piece;
  } else {
    std::mt19937 rng(7);
    while (content.size() < size) content += static_cast<char>(rng());
  }
  content.resize(size);
  return std::string(kDash) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n"
         "Content-Type: application/pdf\r\n\r\n" +
         content + "\r\n" + kDash + "--\r\n";
}

struct DroppingSink final : UploadSink {
  void Begin(const MultipartFile&) override {}
  void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

void Feed(benchmark::State& state, const std::string& body) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  DroppingSink sink;
  for (auto _ : state) {
    auto reader = MultipartReader::Open(kType, "", sink);
    const std::string_view all(body);
    for (size_t pos = 0; pos < all.size(); pos += chunk) {
      if (!reader->Feed(all.substr(pos, chunk))) state.SkipWithError("feed failed");
    }
    if (!reader->Finish()) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(reader->Upload());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_FeedFile(benchmark::State& state) {
  static const std::string body = Body(32 << 20, false);
  Feed(state, body);
}
BENCHMARK(BM_FeedFile)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_FeedFileNearDelimiters(benchmark::State& state) {
  static const std::string body = Body(32 << 20, true);
  Feed(state, body);
}
BENCHMARK(BM_FeedFileNearDelimiters)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::api
