// Reading of a multipart/form-data request body as its bytes arrive, for the
// upload endpoint.
//
// The reader is fed the body in chunks of any size and never holds the whole
// body, nor the upload's content: the upload (the first part named "file"
// with a non-empty file name) is passed to an UploadSink as it arrives, and
// the content of every other part is dropped after it is counted against the
// limits.
//
// How the body is read and how what is held counts against the limits is
// told in multipart.cpp.
//
// Not for use from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::api {

struct MultipartLimits {
  int64_t memory = (50 << 20) + (10 << 20);  // field values and part headers held, in total
  int parts = 1000;                          // parts in one body
};

// The fixed allowances counted against MultipartLimits::memory (see multipart.cpp).
inline constexpr int64_t kHeaderLineCost = 100;
inline constexpr int64_t kNamedPartCost = 200;
inline constexpr int64_t kFilePartCost = 100;
// Header lines allowed in one part, and in all file parts together.
inline constexpr int kMaxHeaderLines = 10000;

// One header line of a part: the key as sent, the value without the blanks
// around it (folded continuation lines joined with one space).
struct MultipartHeader {
  std::string key;
  std::string value;
};

// The upload's part as described by its headers, owned by its MultipartReader
// and valid while it lives.
class MultipartFile {
 public:
  // The Content-Disposition filename parameter as sent (decoded from its
  // quoting; not reduced to a last path element).
  const std::string& filename() const { return filename_; }
  // The part's headers in the order sent.
  const std::vector<MultipartHeader>& headers() const { return headers_; }
  // The first value of header `key` (compared without regard to case), or "".
  std::string_view header(std::string_view key) const;

  // The content's length in bytes: what has been passed to the sink so far,
  // the whole content once the part has ended.
  uint64_t size() const { return size_; }

 private:
  friend class MultipartReader;
  std::string filename_;
  std::vector<MultipartHeader> headers_;
  uint64_t size_ = 0;
};

// Where the upload's content goes as it arrives, given by the reader's user.
// The reader calls Begin at most once per body, when the upload's headers
// have been read (`file` is only valid during the call), then Write with the
// content in order, in pieces of any size. Neither fails: a sink that cannot
// take the bytes keeps its failure and drops them, and the reader reads on,
// so that the rest of the body is still checked. What the sink was given
// before the reader failed is no upload.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  virtual void Begin(const MultipartFile& file) = 0;
  virtual void Write(std::string_view bytes) = 0;
};

class MultipartReader {
 public:
  // A reader for a body sent with `contentType` (the Content-Type header's
  // value) to a URL with the query string `rawQuery` (the text after '?'),
  // which passes the upload to `sink` (not owned: it must outlive the
  // reader). Fails with "request Content-Type isn't multipart/form-data" when
  // the media type is another or cannot be parsed, "no multipart boundary
  // param in Content-Type" without a boundary parameter, "multipart: boundary
  // is empty" for an empty one; the body is then not to be read. A malformed
  // query string is reported by Finish.
  static Result<MultipartReader> Open(std::string_view contentType, std::string_view rawQuery,
                                      UploadSink& sink, const MultipartLimits& limits = {});

  MultipartReader(MultipartReader&&) noexcept;
  MultipartReader& operator=(MultipartReader&&) noexcept;
  ~MultipartReader();

  // Takes the next bytes of the body. Fails with "multipart: message too
  // large" past a limit, or "multipart: NextPart: <cause>" for a part's
  // headers or a delimiter line that is malformed. A failure is final: the
  // sink is given nothing more, and every later call returns the same
  // failure. Bytes after the close delimiter are ignored.
  Status Feed(std::string_view chunk);

  // Ends the body. Fails with "multipart: NextPart: EOF" when the body ended
  // before the close delimiter, then with the query string's failure
  // ("invalid semicolon separator in query", "invalid URL escape \"%zz\"").
  Status Finish();

  // After Finish succeeded: the upload, whose content the sink has been
  // given whole, or "http: no such file" when the body had none (also before
  // Finish and after a failure).
  Result<const MultipartFile*> Upload() const;

 private:
  struct State;
  explicit MultipartReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaly::api
