// Reading of a multipart/form-data request body as its bytes arrive, for the
// upload endpoint.
//
// The reader is fed the body in chunks of any size and never holds the whole
// body: it keeps the upload (the first part named "file" with a non-empty file
// name) and drops the content of every other part after counting it against
// the limits. The upload's content stays in memory while it fits the limits
// and is otherwise written whole to a temporary file, which the reader removes
// when it is destroyed.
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
  int64_t fileMemory = 50 << 20;             // file contents held in memory, in total
  int64_t memory = (50 << 20) + (10 << 20);  // everything held in memory
  int parts = 1000;                          // parts in one body
};

// The fixed allowances counted against MultipartLimits::memory (see above).
inline constexpr int64_t kHeaderLineCost = 100;
inline constexpr int64_t kNamedPartCost = 200;
inline constexpr int64_t kFilePartCost = 100;
// Header lines allowed in one part, and in all file parts together.
inline constexpr int kMaxHeaderLines = 10000;

// Where the reader spools an upload that does not fit in memory:
// SpoolDir() + "/" + kSpoolPrefix + six letters or digits (mkostemp).
inline constexpr std::string_view kSpoolPrefix = "multipart-";
inline constexpr size_t kSpoolSuffixLength = 6;
// $TMPDIR without a trailing '/', or /tmp when it is unset or empty.
std::string SpoolDir();

// One header line of a part: the key as sent, the value without the blanks
// around it (folded continuation lines joined with one space).
struct MultipartHeader {
  std::string key;
  std::string value;
};

// The uploaded file, owned by its MultipartReader and valid while it lives.
class MultipartFile {
 public:
  // The Content-Disposition filename parameter as sent (decoded from its
  // quoting; not reduced to a last path element).
  const std::string& filename() const { return filename_; }
  // The part's headers in the order sent.
  const std::vector<MultipartHeader>& headers() const { return headers_; }
  // The first value of header `key` (compared without regard to case), or "".
  std::string_view header(std::string_view key) const;

  // The content's length in bytes.
  uint64_t size() const { return size_; }
  // Whether the content is held in memory (content()) or in a temporary file
  // (tempPath()).
  bool inMemory() const { return tempPath_.empty(); }
  // The content when it is held in memory, else "".
  std::string_view content() const { return content_; }
  // The temporary file that holds the content, else "".
  const std::string& tempPath() const { return tempPath_; }

  // Writes the whole content to `fd`; `path` names `fd` in errors. Fails with
  // "write <path>: <reason>", or with "open"/"read" and the temporary file's
  // path when that cannot be read.
  Status CopyTo(int fd, const std::string& path) const;

 private:
  friend class MultipartReader;
  std::string filename_;
  std::vector<MultipartHeader> headers_;
  uint64_t size_ = 0;
  std::string content_;
  std::string tempPath_;
};

class MultipartReader {
 public:
  // A reader for a body sent with `contentType` (the Content-Type header's
  // value) to a URL with the query string `rawQuery` (the text after '?').
  // Fails with "request Content-Type isn't multipart/form-data" when the media
  // type is another or cannot be parsed, "no multipart boundary param in
  // Content-Type" without a boundary parameter, "multipart: boundary is empty"
  // for an empty one; the body is then not to be read. A malformed query
  // string is reported by Finish.
  static Result<MultipartReader> Open(std::string_view contentType, std::string_view rawQuery,
                                      const MultipartLimits& limits = {});

  MultipartReader(MultipartReader&&) noexcept;
  MultipartReader& operator=(MultipartReader&&) noexcept;
  ~MultipartReader();  // removes the temporary file, if any

  // Takes the next bytes of the body. Fails with "multipart: message too
  // large" past a limit, "multipart: NextPart: <cause>" for a part's headers
  // or a delimiter line that is malformed, or a file error of the temporary
  // file. A failure is final: the temporary file is removed at once, and every
  // later call returns the same failure. Bytes after the close delimiter are
  // ignored.
  Status Feed(std::string_view chunk);

  // Ends the body. Fails with "multipart: NextPart: EOF" when the body ended
  // before the close delimiter, then with the query string's failure
  // ("invalid semicolon separator in query", "invalid URL escape \"%zz\"").
  Status Finish();

  // After Finish succeeded: the upload, or "http: no such file" when the body
  // had none (also before Finish and after a failure).
  Result<const MultipartFile*> Upload() const;

 private:
  struct State;
  explicit MultipartReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaly::api
