#include "api/multipart.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cstring>
#include <optional>

#include "api/media_type.h"
#include "api/query.h"

namespace tessaly::api {
namespace {

namespace beast = boost::beast;

constexpr char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
constexpr char kTooLarge[] = "multipart: message too large";
constexpr char kEof[] = "multipart: NextPart: EOF";
constexpr size_t kQuotedLineLimit = 80;  // of a client's line quoted in an error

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

// How the reader works
//
// The bytes fed in go through a window: what has arrived and is not yet
// passed on. Each step looks at the window as a whole: in the preamble, a
// line that begins with "--boundary" or is passed over; a delimiter line,
// once it is whole (or already cannot be one); a part's header lines, each
// once it is whole; and a part's content, where the next delimiter is
// searched for in what has arrived and everything before it is content,
// except a tail that may be the delimiter's beginning. Only that tail, an
// unfinished header line or an unfinished delimiter line stays in the
// window, so it holds at most one header line (bounded by the memory limit
// below) or a few bytes more than the delimiter. A chunk that starts with
// the window empty is read where it lies; only what is left of it is copied.
//
// The content of a part ends at the first delimiter (a line break and
// "--boundary"; at a part's start the line break that ended its headers
// counts) that is followed by a blank, a line break or "--"; a delimiter
// followed by anything else is content. A delimiter line is "--boundary",
// blanks and a line break, or the close delimiter "--boundary--", blanks and
// a line break or the end of the body. The first delimiter line's line break
// sets the body's: after it, a bare LF is accepted only when that one ended
// in one, and CRLF only when it did not. Before the first part, a line that
// only looks like a delimiter is preamble; after it, it breaks the body.
//
// Memory accounting, against MultipartLimits::memory: every header line of a
// part counts its key, its value and kHeaderLineCost while the part's headers
// are read (an unfinished header line counts its length so far); a part with
// a form name (Content-Disposition form-data with a name) then keeps
// kNamedPartCost and its name's length; a field (no file name) keeps its
// value's length; a file part keeps its headers' cost and kFilePartCost.
// File contents are never held (the upload's goes to the sink, every other
// is dropped) and are not limited. Parts without a form name keep nothing.
// What is dropped counts as it would if it were kept.
struct MultipartReader::State {
  enum class Phase {
    kPreamble,       // before the first delimiter line
    kDelimiterLine,  // after "--boundary" (or "--boundary--" met in a part's content)
    kHeaders,        // in a part's header lines
    kBody,           // in a part's content
    kDone,           // after the close delimiter: the epilogue, ignored
  };
  // Where the scan of a delimiter line stands.
  enum class LineScan {
    kAfterBoundary,  // just after "--boundary"
    kPadding,        // in the blanks after "--boundary"
    kCr,             // after "--boundary", blanks and a CR
    kCloseDash,      // after "--boundary-"
    kClosePadding,   // after "--boundary--", in the blanks after it
    kCloseCr,        // after "--boundary--", blanks and a CR
  };
  enum class PartKind { kIgnored, kField, kFile, kUpload };

  // Set once by Open.
  UploadSink* sink = nullptr;
  std::string dashBoundary;  // "--" + boundary
  std::string delimiter;     // line break + dashBoundary: CRLF, or LF once the body uses LF
  std::optional<Error> queryError;

  Phase phase = Phase::kPreamble;
  std::optional<Error> error;  // final once set
  bool finished = false;
  bool lfMode = false;  // the first delimiter line ended in a bare LF
  int partsRead = 0;    // delimiter lines seen
  std::string window;   // arrived, not yet passed on

  // Preamble: in a line that begins no delimiter, up to its line feed.
  bool skippingLine = false;
  // Delimiter line: how it began ("--boundary" or "--boundary--"), for
  // errors, and where the scan of what the window holds of it stands.
  std::string lineStart;
  LineScan lineFrom = LineScan::kAfterBoundary;
  LineScan lineAt = LineScan::kAfterBoundary;
  // Content: at a part's start, where the headers' line break may begin
  // the delimiter.
  bool atPartStart = false;

  // What is left of the limits.
  int64_t memoryLeft = 0;
  int partsLeft = 0;
  int headerLinesLeft = kMaxHeaderLines;

  // The current part's headers.
  std::string pending;  // the last header line, waiting for continuation lines
  bool hasPending = false;
  bool firstHeaderLine = true;
  std::vector<MultipartHeader> headers;
  int64_t headerCost = 0;
  int headerLines = 0;

  // The current part's content.
  PartKind kind = PartKind::kIgnored;
  int64_t partSize = 0;

  // The upload, from its part's start; complete once its part ended.
  std::optional<MultipartFile> upload;
  bool uploadComplete = false;

  Status Feed(std::string_view chunk);
  Status Run(std::string_view& in);
  bool Preamble(std::string_view& in);
  Status DelimiterLine(std::string_view& in);
  Status Headers(std::string_view& in);
  Status Body(std::string_view& in);

  Status InvalidDelimiterLine(std::string_view& in, size_t at);
  void StartDelimiterLine(std::string_view start, LineScan from);
  void StartHeaders();
  Status HeaderLine(std::string_view text);
  Status AddHeader(std::string_view kv);
  Status StartPart();
  Status Content(std::string_view bytes);
  void EndPart();

  Status Fail(Error e);
};

Status MultipartReader::State::Fail(Error e) {
  error = e;
  upload.reset();
  window = std::string();
  return tessaly::unexpected(std::move(e));
}

Status MultipartReader::State::Feed(std::string_view chunk) {
  // A window with bytes in it takes the chunk in steps that grow with it, so
  // that a short tail is joined to the chunk's first bytes only and the rest
  // of the chunk is read where it lies once the window has emptied.
  constexpr size_t kMinStep = 4096;
  while (!chunk.empty()) {
    const bool windowed = !window.empty();
    std::string_view in;
    if (windowed) {
      const size_t step = std::min(chunk.size(), std::max(kMinStep, window.size()));
      window.append(chunk.substr(0, step));
      chunk.remove_prefix(step);
      in = window;
    } else {
      in = chunk;
      chunk = {};
    }
    if (auto status = Run(in); !status) return status;
    if (windowed) {
      window.erase(0, window.size() - in.size());
    } else {
      window.assign(in);
    }
    // A delimiter line that is still valid holds nothing but blanks after
    // its first bytes, and only its first kQuotedLineLimit bytes are ever
    // quoted: the blanks beyond them need not be kept.
    constexpr size_t kKept = kQuotedLineLimit + 2;
    if (phase == Phase::kDelimiterLine && window.size() > kKept + 1) {
      window.erase(kKept, window.size() - kKept - 1);
    }
  }
  return {};
}

// Takes steps until what is left of `in` cannot be decided on before more
// arrives.
Status MultipartReader::State::Run(std::string_view& in) {
  while (!in.empty()) {
    const size_t before = in.size();
    const Phase was = phase;
    Status status;
    switch (phase) {
      case Phase::kPreamble:
        if (!Preamble(in)) return {};
        break;
      case Phase::kDelimiterLine:
        status = DelimiterLine(in);
        break;
      case Phase::kHeaders:
        status = Headers(in);
        break;
      case Phase::kBody:
        status = Body(in);
        break;
      case Phase::kDone:
        in = {};
        return {};
    }
    if (!status) return status;
    if (in.size() == before && phase == was) return {};  // waits for more
  }
  return {};
}

// A line that begins with "--boundary" starts a delimiter line; any other
// line is passed over. Whether anything could be decided.
bool MultipartReader::State::Preamble(std::string_view& in) {
  if (!skippingLine) {
    const size_t n = std::min(in.size(), dashBoundary.size());
    if (in.substr(0, n) == std::string_view(dashBoundary).substr(0, n)) {
      if (n < dashBoundary.size()) return false;
      in.remove_prefix(n);
      StartDelimiterLine(dashBoundary, LineScan::kAfterBoundary);
      return true;
    }
    skippingLine = true;
  }
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) {
    in = {};
  } else {
    in.remove_prefix(nl + 1);
    skippingLine = false;
  }
  return true;
}

void MultipartReader::State::StartDelimiterLine(std::string_view start, LineScan from) {
  phase = Phase::kDelimiterLine;
  lineStart = start;
  lineFrom = from;
  lineAt = from;
}

// Scans what has arrived of the delimiter line from its start: a whole line
// ends it, a byte that no delimiter line may hold there breaks it, and
// otherwise it waits, with `lineAt` telling where its scan stopped.
Status MultipartReader::State::DelimiterLine(std::string_view& in) {
  LineScan at = lineFrom;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (at) {
      case LineScan::kAfterBoundary:
        if (c == '-') {
          at = LineScan::kCloseDash;
          continue;
        }
        [[fallthrough]];
      case LineScan::kPadding:
        if (IsBlank(c)) {
          at = LineScan::kPadding;
          continue;
        }
        if (c == '\r') {
          at = LineScan::kCr;
          continue;
        }
        if (c != '\n') return InvalidDelimiterLine(in, i);
        if (!lfMode) {
          if (partsRead > 0) return InvalidDelimiterLine(in, i);
          lfMode = true;
          delimiter = "\n" + dashBoundary;
        }
        break;
      case LineScan::kCr:
        if (c != '\n' || lfMode) return InvalidDelimiterLine(in, i);
        break;
      case LineScan::kCloseDash:
        if (c != '-') return InvalidDelimiterLine(in, i);
        at = LineScan::kClosePadding;
        continue;
      case LineScan::kClosePadding:
        if (IsBlank(c)) continue;
        if (c == '\r') {
          at = LineScan::kCloseCr;
          continue;
        }
        if (c != '\n' || !lfMode) return InvalidDelimiterLine(in, i);
        phase = Phase::kDone;
        in = {};
        return {};
      case LineScan::kCloseCr:
        if (c != '\n' || lfMode) return InvalidDelimiterLine(in, i);
        phase = Phase::kDone;
        in = {};
        return {};
    }
    // The end of a delimiter line: a part's headers follow.
    in.remove_prefix(i + 1);
    ++partsRead;
    StartHeaders();
    return {};
  }
  lineAt = at;
  return {};
}

// The byte at `at` of the delimiter line cannot stand there. Before the
// first part, the line is preamble; after it, the body is broken.
Status MultipartReader::State::InvalidDelimiterLine(std::string_view& in, size_t at) {
  if (partsRead == 0) {
    phase = Phase::kPreamble;
    skippingLine = in[at] != '\n';
    in.remove_prefix(at + 1);
    return {};
  }
  std::string line = lineStart;
  line.append(in.substr(0, at + 1));
  line.resize(std::min(line.size(), dashBoundary.size() + kQuotedLineLimit));
  return Fail(Error("multipart: NextPart: malformed delimiter line " + QuoteText(line)));
}

void MultipartReader::State::StartHeaders() {
  phase = Phase::kHeaders;
  pending.clear();
  hasPending = false;
  firstHeaderLine = true;
  headers.clear();
  headerCost = 0;
  headerLines = 0;
}

// Each header line is read once it is whole; an unfinished one waits in the
// window and counts against the memory that is left.
Status MultipartReader::State::Headers(std::string_view& in) {
  while (phase == Phase::kHeaders && !in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    const int64_t room = memoryLeft - headerCost - static_cast<int64_t>(pending.size());
    if (static_cast<int64_t>(line.size()) > room) return Fail(Error(kTooLarge));
    if (nl == std::string_view::npos) return {};
    const std::string_view text = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    // The line is looked at before it leaves the window.
    Status status = HeaderLine(text);
    in.remove_prefix(nl + 1);
    if (!status) return status;
  }
  return {};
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
      kind = PartKind::kFile;
      if (name == "file" && !upload) {
        kind = PartKind::kUpload;
        upload.emplace();
        upload->filename_ = std::move(filename);
        upload->headers_ = std::move(headers);
        sink->Begin(*upload);
      }
    }
  }
  headers.clear();

  phase = Phase::kBody;
  partSize = 0;
  atPartStart = true;
  return {};
}

// Finds where the content ends in what has arrived, passes on the content
// before it and moves on to the delimiter line; without such an end, passes
// on all but a tail that may begin the delimiter.
Status MultipartReader::State::Body(std::string_view& in) {
  // What follows a delimiter that ends at `end`: its line (a blank or a line
  // break), the close delimiter ("--"), nothing yet, or something that makes
  // it content, from where the search goes on.
  enum class Follow { kLine, kClose, kWait, kContent };
  auto follow = [&in](size_t end, size_t& resume) {
    if (end >= in.size()) return Follow::kWait;
    const char c = in[end];
    if (IsBlank(c) || c == '\r' || c == '\n') return Follow::kLine;
    if (c != '-') {
      resume = end;
      return Follow::kContent;
    }
    if (end + 1 >= in.size()) return Follow::kWait;
    if (in[end + 1] == '-') return Follow::kClose;
    resume = end + 1;
    return Follow::kContent;
  };
  // The content ends at `at` with a delimiter that ends at `end`.
  auto endContent = [this, &in](size_t at, size_t end, Follow how) -> Status {
    if (auto status = Content(in.substr(0, at)); !status) return status;
    EndPart();
    if (how == Follow::kLine) {
      in.remove_prefix(end);
      StartDelimiterLine(dashBoundary, LineScan::kAfterBoundary);
    } else {
      in.remove_prefix(end + 2);
      StartDelimiterLine(dashBoundary + "--", LineScan::kClosePadding);
    }
    return {};
  };

  size_t from = 0;
  if (atPartStart) {
    const size_t n = std::min(in.size(), dashBoundary.size());
    if (in.substr(0, n) == std::string_view(dashBoundary).substr(0, n)) {
      if (n < dashBoundary.size()) return {};
      const Follow how = follow(n, from);
      if (how == Follow::kWait) return {};
      if (how != Follow::kContent) return endContent(0, n, how);
    }
    atPartStart = false;
  }
  for (;;) {
    const size_t at = in.find(delimiter, from);
    if (at == std::string_view::npos) break;
    const Follow how = follow(at + delimiter.size(), from);
    if (how == Follow::kWait) {
      Status status = Content(in.substr(0, at));
      in.remove_prefix(at);
      return status;
    }
    if (how != Follow::kContent) return endContent(at, at + delimiter.size(), how);
  }
  // No delimiter: all is content but a tail that the delimiter may begin
  // with, from a line break within its length of the end.
  size_t keep = std::max(from, in.size() - std::min(in.size(), delimiter.size() - 1));
  for (;; ++keep) {
    keep = in.find(delimiter[0], keep);
    if (keep == std::string_view::npos) {
      keep = in.size();
      break;
    }
    if (std::string_view(delimiter).starts_with(in.substr(keep))) break;
  }
  Status status = Content(in.substr(0, keep));
  in.remove_prefix(keep);
  return status;
}

Status MultipartReader::State::Content(std::string_view bytes) {
  if (bytes.empty()) return {};
  partSize += static_cast<int64_t>(bytes.size());
  switch (kind) {
    case PartKind::kIgnored:
    case PartKind::kFile:
      return {};
    case PartKind::kField:
      if (partSize > memoryLeft) return Fail(Error(kTooLarge));
      return {};
    case PartKind::kUpload:
      upload->size_ += bytes.size();
      sink->Write(bytes);
      return {};
  }
  return {};
}

void MultipartReader::State::EndPart() {
  switch (kind) {
    case PartKind::kIgnored:
    case PartKind::kFile:
      break;
    case PartKind::kField:
      memoryLeft -= partSize;
      break;
    case PartKind::kUpload:
      uploadComplete = true;
      break;
  }
  kind = PartKind::kIgnored;
}

MultipartReader::MultipartReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;
MultipartReader::~MultipartReader() = default;

Result<MultipartReader> MultipartReader::Open(std::string_view contentType,
                                              std::string_view rawQuery, UploadSink& sink,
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
  state->sink = &sink;
  state->memoryLeft = limits.memory;
  state->partsLeft = limits.parts;
  if (Status query = QueryStatus(ParseQuery(rawQuery)); !query) state->queryError = query.error();
  return MultipartReader(std::move(state));
}

Status MultipartReader::Feed(std::string_view chunk) {
  State& s = *state_;
  if (s.error) return tessaly::unexpected(*s.error);
  if (s.finished) return tessaly::Fail("multipart: body fed after its end");
  return s.Feed(chunk);
}

Status MultipartReader::Finish() {
  State& s = *state_;
  if (s.error) return tessaly::unexpected(*s.error);
  if (s.finished) return {};
  s.finished = true;
  const bool closed =
      s.phase == State::Phase::kDone ||
      (s.phase == State::Phase::kDelimiterLine && s.lineAt == State::LineScan::kClosePadding);
  if (!closed) return s.Fail(Error(kEof));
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
