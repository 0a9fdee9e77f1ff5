// The multipart reader, fed the same body whole, in chunks of sizes drawn
// from the input, and a byte at a time, must reach the same outcome: the same
// failure, or the same upload with the same headers and content.
//
// Input: the Content-Type value, a line feed, then the body. Small limits let
// the limits be reached with small inputs. The upload's content is collected
// in memory by the sink.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "api/multipart.h"
#include "fuzz/support/check.h"

namespace {

using tessaly::api::MultipartFile;
using tessaly::api::MultipartLimits;
using tessaly::api::MultipartReader;
using tessaly::api::UploadSink;

constexpr MultipartLimits kLimits{.memory = 4096, .parts = 16};

struct CollectingSink final : UploadSink {
  void Begin(const MultipartFile& file) override {
    tessaly::fuzzing::Check(begun++ == 0 && file.size() == 0);
    filename = file.filename();
  }
  void Write(std::string_view bytes) override {
    tessaly::fuzzing::Check(begun == 1 && !bytes.empty());
    content.append(bytes);
  }
  int begun = 0;
  std::string filename;
  std::string content;
};

// Everything the reader tells about a body, as one text.
template <class Split>
std::string Outcome(std::string_view contentType, std::string_view body, Split split) {
  CollectingSink sink;
  auto reader = MultipartReader::Open(contentType, "", sink, kLimits);
  if (!reader) return "open: " + reader.error().text();
  std::ostringstream out;
  size_t fed = 0;
  while (fed < body.size()) {
    const size_t n = std::min(split(), body.size() - fed);
    if (auto status = reader->Feed(body.substr(fed, n)); !status) {
      // Where the failure shows depends on the chunks; what it is does not.
      return "feed: " + status.error().text();
    }
    fed += n;
  }
  if (auto status = reader->Finish(); !status) return "finish: " + status.error().text();
  auto upload = reader->Upload();
  if (!upload) return "upload: " + upload.error().text();
  const MultipartFile& file = **upload;
  tessaly::fuzzing::Check(sink.filename == file.filename() && sink.content.size() == file.size());
  out << "file " << file.filename() << " size " << file.size() << "\n";
  for (const auto& h : file.headers()) out << h.key << ": " << h.value << "\n";
  out << sink.content;
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view contentType = input.substr(0, nl);
  const std::string_view body = input.substr(nl + 1);

  const std::string whole = Outcome(contentType, body, [&] { return body.size(); });
  std::minstd_rand random(static_cast<uint32_t>(std::hash<std::string_view>()(input)));
  std::uniform_int_distribution<size_t> chunk(1, 64);
  const std::string chunked = Outcome(contentType, body, [&] { return chunk(random); });
  const std::string bytes = Outcome(contentType, body, [] { return size_t{1}; });
  tessaly::fuzzing::Check(chunked == whole && bytes == whole);
  return 0;
}
