#include "api/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "api/media_type.h"
#include "api/query.h"
#include "common/file.h"

namespace tessaly::api {
namespace {

namespace beast = boost::beast;

constexpr char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
constexpr char kTooLarge[] = "multipart: message too large";
constexpr char kEof[] = "multipart: NextPart: EOF";
constexpr size_t kQuotedLineLimit = 80;  // of a client's line quoted in an error
constexpr size_t kSpoolBufferSize = 64 << 10;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// --- Part headers ---

bool IsHeaderKeyChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  return std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~ ", c) != nullptr;
}
bool IsHeaderValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= 0x20 && u != 0x7F) || u == '\t';
}

std::string QuoteLine(std::string_view line) { return QuoteText(line.substr(0, kQuotedLineLimit)); }

}  // namespace

std::string_view MultipartFile::header(std::string_view key) const {
  for (const MultipartHeader& h : headers_) {
    if (beast::iequals(h.key, key)) return h.value;
  }
  return {};
}

Status MultipartFile::CopyTo(int fd, const std::string& path) const {
  if (inMemory()) return WriteAll(fd, content_, path);
  FileDescriptor in(::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(PosixError("open", tempPath_, errno));
  std::string buffer(kSpoolBufferSize, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PosixError("read", tempPath_, errno));
    }
    if (n == 0) return {};
    if (auto status = WriteAll(fd, std::string_view(buffer.data(), static_cast<size_t>(n)), path);
        !status) {
      return status;
    }
  }
}

struct MultipartReader::State {
  enum class Phase {
    kPreambleLineStart,  // at the start of a line before the first delimiter
    kPreambleSkipLine,   // in a line before the first delimiter that is none
    kAfterBoundary,      // just after "--boundary"
    kDelimiterPadding,   // in the blanks after "--boundary"
    kDelimiterCr,        // after "--boundary" and a CR
    kCloseDash,          // after "--boundary-"
    kClosePadding,       // after "--boundary--", in the blanks after it
    kCloseCr,            // after "--boundary--" and a CR
    kHeaders,            // in a part's header lines
    kBody,               // in a part's content
    kDone,               // after the close delimiter: the epilogue, ignored
  };
  enum class PartKind { kIgnored, kField, kFile, kUpload };

  ~State() { RemoveTempFile(); }

  // Set once by Open.
  std::string dashBoundary;  // "--" + boundary
  std::string delimiter;     // line break + dashBoundary: CRLF, or LF once the body uses LF
  std::optional<Error> queryError;

  Phase phase = Phase::kPreambleLineStart;
  std::optional<Error> error;  // final once set
  bool finished = false;
  bool lfMode = false;  // the first delimiter line ended in a bare LF
  int partsRead = 0;    // delimiter lines seen
  // Bytes of dashBoundary (preamble) or of delimiter (body) matched so far;
  // delimiter.size() + 1 after a delimiter and one '-'.
  size_t matched = 0;
  // At a part's start the line break before a delimiter may be the one that
  // ended the headers: matching then starts after it, and it is no content.
  bool implicitLineBreak = false;
  std::string delimiterLine;  // the current delimiter line so far, for errors

  // What is left of the limits.
  int64_t memoryLeft = 0;
  int64_t fileMemoryLeft = 0;
  int partsLeft = 0;
  int headerLinesLeft = kMaxHeaderLines;

  // The current part's headers.
  std::string line;     // the header line being read
  std::string pending;  // the last header line, waiting for continuation lines
  bool hasPending = false;
  bool firstHeaderLine = true;
  std::vector<MultipartHeader> headers;
  int64_t headerCost = 0;
  int headerLines = 0;

  // The current part's content.
  PartKind kind = PartKind::kIgnored;
  int64_t partSize = 0;
  int64_t memoryLimit = 0;  // file parts: the most content that counts as held in memory

  // The upload, from its part's start; complete once its part ended.
  std::optional<MultipartFile> upload;
  bool uploadComplete = false;
  FileDescriptor spoolFd;
  std::string spoolBuffer;

  Status Step(std::string_view& in);
  Status StepDelimiterLine(char c);
  Status StepHeaders(std::string_view& in);
  Status StepBody(std::string_view& in);

  Status InvalidDelimiterLine(char c);
  Status DelimiterLineEnd(bool bareLf);
  void StartHeaders();
  Status HeaderLine(std::string_view text);
  Status AddHeader(std::string_view kv);
  Status StartPart();
  Status Content(std::string_view bytes);
  Status ReleaseMatched();
  Status EndPart();

  Status StartSpool();
  Status Spool(std::string_view bytes);
  Status FlushSpool();
  void RemoveTempFile();
  Status Fail(Error e);
};

Status MultipartReader::State::Fail(Error e) {
  error = e;
  RemoveTempFile();
  upload.reset();
  return std::unexpected(std::move(e));
}

void MultipartReader::State::RemoveTempFile() {
  spoolFd.reset();
  if (upload && !upload->tempPath_.empty()) {
    ::unlink(upload->tempPath_.c_str());
    upload->tempPath_.clear();
  }
}

Status MultipartReader::State::Step(std::string_view& in) {
  switch (phase) {
    case Phase::kPreambleLineStart: {
      const char c = in.front();
      in.remove_prefix(1);
      if (c == dashBoundary[matched]) {
        if (++matched == dashBoundary.size()) {
          matched = 0;
          delimiterLine = dashBoundary;
          phase = Phase::kAfterBoundary;
        }
        return {};
      }
      matched = 0;
      if (c != '\n') phase = Phase::kPreambleSkipLine;
      return {};
    }
    case Phase::kPreambleSkipLine: {
      const size_t nl = in.find('\n');
      if (nl == std::string_view::npos) {
        in = {};
      } else {
        in.remove_prefix(nl + 1);
        phase = Phase::kPreambleLineStart;
      }
      return {};
    }
    case Phase::kHeaders:
      return StepHeaders(in);
    case Phase::kBody:
      return StepBody(in);
    case Phase::kDone:
      in = {};
      return {};
    default: {
      const char c = in.front();
      in.remove_prefix(1);
      return StepDelimiterLine(c);
    }
  }
}

// A delimiter line: "--boundary", then blanks and a line break; or the close
// delimiter "--boundary--", then blanks and a line break or the end. Its line
// break sets the body's: after the first delimiter line a bare LF is only
// accepted when that one ended in one.
Status MultipartReader::State::StepDelimiterLine(char c) {
  if (delimiterLine.size() < dashBoundary.size() + kQuotedLineLimit) delimiterLine += c;
  switch (phase) {
    case Phase::kAfterBoundary:
      if (c == '-') {
        phase = Phase::kCloseDash;
        return {};
      }
      [[fallthrough]];
    case Phase::kDelimiterPadding:
      if (IsBlank(c)) {
        phase = Phase::kDelimiterPadding;
        return {};
      }
      if (c == '\r') {
        phase = Phase::kDelimiterCr;
        return {};
      }
      if (c == '\n') return DelimiterLineEnd(true);
      return InvalidDelimiterLine(c);
    case Phase::kDelimiterCr:
      if (c == '\n' && !lfMode) return DelimiterLineEnd(false);
      return InvalidDelimiterLine(c);
    case Phase::kCloseDash:
      if (c == '-') {
        phase = Phase::kClosePadding;
        return {};
      }
      return InvalidDelimiterLine(c);
    case Phase::kClosePadding:
      if (IsBlank(c)) return {};
      if (c == '\r') {
        phase = Phase::kCloseCr;
        return {};
      }
      if (c == '\n' && lfMode) {
        phase = Phase::kDone;
        return {};
      }
      return InvalidDelimiterLine(c);
    case Phase::kCloseCr:
      if (c == '\n' && !lfMode) {
        phase = Phase::kDone;
        return {};
      }
      return InvalidDelimiterLine(c);
    default:
      return {};
  }
}

// Before the first part, a line that only looks like a delimiter is preamble;
// after it, it breaks the body.
Status MultipartReader::State::InvalidDelimiterLine(char c) {
  if (partsRead == 0) {
    phase = c == '\n' ? Phase::kPreambleLineStart : Phase::kPreambleSkipLine;
    return {};
  }
  return Fail(Error("multipart: NextPart: malformed delimiter line " + QuoteText(delimiterLine)));
}

Status MultipartReader::State::DelimiterLineEnd(bool bareLf) {
  if (bareLf && !lfMode) {
    if (partsRead > 0) return InvalidDelimiterLine('\n');
    lfMode = true;
    delimiter = "\n" + dashBoundary;
  }
  ++partsRead;
  StartHeaders();
  return {};
}

void MultipartReader::State::StartHeaders() {
  phase = Phase::kHeaders;
  line.clear();
  pending.clear();
  hasPending = false;
  firstHeaderLine = true;
  headers.clear();
  headerCost = 0;
  headerLines = 0;
}

Status MultipartReader::State::StepHeaders(std::string_view& in) {
  const size_t nl = in.find('\n');
  const std::string_view piece = in.substr(0, nl);
  const int64_t room = memoryLeft - headerCost - static_cast<int64_t>(pending.size());
  if (static_cast<int64_t>(line.size() + piece.size()) > room) return Fail(Error(kTooLarge));
  line.append(piece);
  if (nl == std::string_view::npos) {
    in = {};
    return {};
  }
  in.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string text = std::move(line);
  line.clear();
  return HeaderLine(text);
}

// One header line without its line break. A line that begins with a blank
// continues the one before; an empty line ends the headers.
Status MultipartReader::State::HeaderLine(std::string_view text) {
  const bool first = firstHeaderLine;
  firstHeaderLine = false;
  if (text.empty()) {
    if (hasPending) {
      if (auto status = AddHeader(pending); !status) return status;
    }
    return StartPart();
  }
  if (IsBlank(text.front())) {
    if (first || !hasPending) {
      return Fail(Error("multipart: NextPart: malformed MIME header initial line: " +
                        std::string(text.substr(0, kQuotedLineLimit))));
    }
    pending += ' ';
    pending.append(TrimSpace(text));
    return {};
  }
  if (hasPending) {
    if (auto status = AddHeader(pending); !status) return status;
  }
  if (text.find(':') == std::string_view::npos) {
    return Fail(
        Error("multipart: NextPart: malformed MIME header: missing colon: " + QuoteLine(text)));
  }
  pending.assign(TrimSpace(text));
  hasPending = true;
  return {};
}

Status MultipartReader::State::AddHeader(std::string_view kv) {
  const size_t colon = kv.find(':');
  const std::string_view key = kv.substr(0, colon);
  const std::string_view value = kv.substr(colon + 1);
  const bool validKey = !key.empty() && std::all_of(key.begin(), key.end(), IsHeaderKeyChar);
  if (!validKey || !std::all_of(value.begin(), value.end(), IsHeaderValueByte)) {
    return Fail(Error("multipart: NextPart: malformed MIME header line: " +
                      std::string(kv.substr(0, kQuotedLineLimit))));
  }
  if (++headerLines > headerLinesLeft) return Fail(Error(kTooLarge));
  std::string_view trimmed = value;
  while (!trimmed.empty() && IsBlank(trimmed.front())) trimmed.remove_prefix(1);
  headerCost += static_cast<int64_t>(key.size() + trimmed.size()) + kHeaderLineCost;
  if (headerCost > memoryLeft) return Fail(Error(kTooLarge));
  headers.push_back({std::string(key), std::string(trimmed)});
  hasPending = false;
  return {};
}

Status MultipartReader::State::StartPart() {
  if (partsLeft <= 0) return Fail(Error(kTooLarge));
  --partsLeft;

  std::string name, filename;
  for (const MultipartHeader& h : headers) {
    if (!beast::iequals(h.key, "Content-Disposition")) continue;
    if (auto disposition = ParseMediaType(h.value)) {
      if (disposition->type == "form-data") name = disposition->params["name"];
      filename = disposition->params["filename"];
    }
    break;
  }

  kind = PartKind::kIgnored;
  if (!name.empty()) {
    memoryLeft -= static_cast<int64_t>(name.size()) + kNamedPartCost;
    if (memoryLeft < 0) return Fail(Error(kTooLarge));
    if (filename.empty()) {
      kind = PartKind::kField;
    } else {
      memoryLeft -= headerCost + kFilePartCost;
      if (memoryLeft < 0) return Fail(Error(kTooLarge));
      headerLinesLeft -= headerLines;
      memoryLimit = std::max<int64_t>(0, std::min(fileMemoryLeft, memoryLeft));
      kind = PartKind::kFile;
      if (name == "file" && !upload) {
        kind = PartKind::kUpload;
        upload.emplace();
        upload->filename_ = std::move(filename);
        upload->headers_ = std::move(headers);
      }
    }
  }
  headers.clear();

  phase = Phase::kBody;
  partSize = 0;
  matched = delimiter.size() - dashBoundary.size();
  implicitLineBreak = true;
  return {};
}

// The content of a part ends at the first delimiter followed by a blank, a
// line break, "--" or the end of the body; a delimiter followed by anything
// else is content. Only the count of delimiter bytes matched is kept between
// chunks: the boundary holds no line break, so a line break can only begin a
// match at the delimiter's first byte, and on a mismatch every matched byte is
// content.
Status MultipartReader::State::StepBody(std::string_view& in) {
  const size_t m = delimiter.size();
  if (matched == 0) {
    // Skip over line breaks that the chunk shows to begin no delimiter, so
    // that the content goes on in one run.
    size_t from = 0;
    for (;;) {
      const void* found = std::memchr(in.data() + from, delimiter[0], in.size() - from);
      const size_t at = found ? static_cast<const char*>(found) - in.data() : in.size();
      const size_t seen = std::min(in.size() - at, m);
      if (found && std::memcmp(in.data() + at, delimiter.data(), seen) != 0) {
        from = at + 1;
        continue;
      }
      if (at > 0) {
        if (auto status = Content(in.substr(0, at)); !status) return status;
        in.remove_prefix(at);
      }
      if (found) {
        in.remove_prefix(1);
        matched = 1;
        implicitLineBreak = false;
      }
      return {};
    }
  }
  if (matched < m) {
    const size_t avail = std::min(m - matched, in.size());
    size_t i = 0;
    while (i < avail && in[i] == delimiter[matched + i]) ++i;
    in.remove_prefix(i);
    matched += i;
    if (i < avail) return ReleaseMatched();  // in.front() is looked at afresh
    return {};
  }
  const char c = in.front();
  if (matched == m) {
    if (IsBlank(c) || c == '\r' || c == '\n') {
      if (auto status = EndPart(); !status) return status;
      delimiterLine = dashBoundary;
      phase = Phase::kAfterBoundary;
      return {};
    }
    if (c == '-') {
      in.remove_prefix(1);
      matched = m + 1;
      return {};
    }
    return ReleaseMatched();
  }
  if (c == '-') {
    in.remove_prefix(1);
    if (auto status = EndPart(); !status) return status;
    delimiterLine = dashBoundary + "--";
    phase = Phase::kClosePadding;
    return {};
  }
  return ReleaseMatched();
}

// The delimiter bytes matched so far turned out to be content.
Status MultipartReader::State::ReleaseMatched() {
  const size_t start = implicitLineBreak ? delimiter.size() - dashBoundary.size() : 0;
  const size_t end = std::min(matched, delimiter.size());
  Status status;
  if (end > start) status = Content(std::string_view(delimiter).substr(start, end - start));
  if (status && matched > delimiter.size()) status = Content("-");
  matched = 0;
  implicitLineBreak = false;
  return status;
}

Status MultipartReader::State::Content(std::string_view bytes) {
  partSize += static_cast<int64_t>(bytes.size());
  switch (kind) {
    case PartKind::kIgnored:
    case PartKind::kFile:
      return {};
    case PartKind::kField:
      if (partSize > memoryLeft) return Fail(Error(kTooLarge));
      return {};
    case PartKind::kUpload:
      if (spoolFd.valid()) return Spool(bytes);
      if (partSize > memoryLimit) {
        if (auto status = StartSpool(); !status) return status;
        return Spool(bytes);
      }
      upload->content_.append(bytes);
      return {};
  }
  return {};
}

Status MultipartReader::State::EndPart() {
  switch (kind) {
    case PartKind::kIgnored:
      break;
    case PartKind::kField:
      memoryLeft -= partSize;
      break;
    case PartKind::kFile:
      if (partSize <= memoryLimit) {
        fileMemoryLeft -= partSize;
        memoryLeft -= partSize;
      }
      break;
    case PartKind::kUpload:
      upload->size_ = static_cast<uint64_t>(partSize);
      if (spoolFd.valid()) {
        if (auto status = FlushSpool(); !status) return status;
        if (!spoolFd.close()) return Fail(PosixError("close", upload->tempPath_, errno));
      } else {
        fileMemoryLeft -= partSize;
        memoryLeft -= partSize;
      }
      uploadComplete = true;
      break;
  }
  kind = PartKind::kIgnored;
  return {};
}

// The upload does not fit in memory: its content so far and all that follows
// go to a new temporary file.
Status MultipartReader::State::StartSpool() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string pattern = dir + "/multipart-XXXXXX";
  std::string path = pattern;
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open", pattern, errno));
  spoolFd.reset(fd);
  upload->tempPath_ = std::move(path);
  std::string memory = std::move(upload->content_);
  upload->content_ = std::string();
  return Spool(memory);
}

Status MultipartReader::State::Spool(std::string_view bytes) {
  if (spoolBuffer.size() + bytes.size() < kSpoolBufferSize) {
    spoolBuffer.append(bytes);
    return {};
  }
  if (auto status = FlushSpool(); !status) return status;
  if (bytes.size() < kSpoolBufferSize) {
    spoolBuffer.append(bytes);
    return {};
  }
  if (auto status = WriteAll(spoolFd.get(), bytes, upload->tempPath_); !status) {
    return Fail(status.error());
  }
  return {};
}

Status MultipartReader::State::FlushSpool() {
  if (spoolBuffer.empty()) return {};
  if (auto status = WriteAll(spoolFd.get(), spoolBuffer, upload->tempPath_); !status) {
    return Fail(status.error());
  }
  spoolBuffer.clear();
  return {};
}

MultipartReader::MultipartReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;
MultipartReader::~MultipartReader() = default;

Result<MultipartReader> MultipartReader::Open(std::string_view contentType,
                                              std::string_view rawQuery,
                                              const MultipartLimits& limits) {
  const std::optional<MediaType> media = ParseMediaType(contentType);
  if (!media || media->type != "multipart/form-data") return tessaly::Fail(kNotMultipart);
  const auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) {
    return tessaly::Fail("no multipart boundary param in Content-Type");
  }
  if (boundary->second.empty()) return tessaly::Fail("multipart: boundary is empty");

  auto state = std::make_unique<State>();
  state->dashBoundary = "--" + boundary->second;
  state->delimiter = "\r\n" + state->dashBoundary;
  state->memoryLeft = limits.memory;
  state->fileMemoryLeft = limits.fileMemory;
  state->partsLeft = limits.parts;
  if (Status query = QueryStatus(ParseQuery(rawQuery)); !query) state->queryError = query.error();
  return MultipartReader(std::move(state));
}

Status MultipartReader::Feed(std::string_view chunk) {
  State& s = *state_;
  if (s.error) return std::unexpected(*s.error);
  if (s.finished) return tessaly::Fail("multipart: body fed after its end");
  while (!chunk.empty()) {
    if (auto status = s.Step(chunk); !status) return status;
  }
  return {};
}

Status MultipartReader::Finish() {
  State& s = *state_;
  if (s.error) return std::unexpected(*s.error);
  if (s.finished) return {};
  s.finished = true;
  if (s.phase != State::Phase::kDone && s.phase != State::Phase::kClosePadding) {
    return s.Fail(Error(kEof));
  }
  if (s.queryError) return s.Fail(*s.queryError);
  return {};
}

Result<const MultipartFile*> MultipartReader::Upload() const {
  const State& s = *state_;
  if (!s.finished || s.error || !s.upload || !s.uploadComplete) {
    return tessaly::Fail("http: no such file");
  }
  return &*s.upload;
}

}  // namespace tessaly::api
