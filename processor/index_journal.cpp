#include "processor/index_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace tessaly::processor {
namespace {

constexpr std::string_view kCheckKey = ",\"check\":\"";
// The check member and the closing brace: `,"check":"<8 hex>"}`.
constexpr size_t kCheckSize = kCheckKey.size() + 8 + 2;

uint32_t Crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return std::string(text, 8);
}

// Whether `line` ends in the check member and the check is the line's own.
bool ChecksumHolds(std::string_view line) {
  if (line.size() < kCheckSize || !line.ends_with("\"}") ||
      line.substr(line.size() - kCheckSize, kCheckKey.size()) != kCheckKey) {
    return false;
  }
  return line.substr(line.size() - 10, 8) == Hex8(Crc32(line.substr(0, line.size() - kCheckSize)));
}

Result<uint64_t> ParseSequence(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end || value == 0) {
    return Fail("the sequence \"" + text + "\" is no positive whole number");
  }
  return value;
}

}  // namespace

std::string IndexJournalLine(const IndexJournalRecord& record) {
  JsonWriter out;
  size_t hint = 64;
  for (const DocumentRef& doc : record.puts) hint += JsonSizeHint(*doc);
  out.Reserve(hint + 16 * record.removals.size());
  out.BeginObject();
  out.Key("sequence"), out.String(std::to_string(record.sequence));
  out.Key("put");
  out.BeginArray();
  for (const DocumentRef& doc : record.puts) WriteDocument(out, *doc);
  out.EndArray();
  out.Key("remove");
  out.BeginArray();
  for (const std::string& id : record.removals) out.String(id);
  out.EndArray();
  out.EndObject();
  std::string line = out.Take();
  line.pop_back();  // the closing brace goes after the check
  const std::string check = Hex8(Crc32(line));
  line += kCheckKey;
  line += check;
  line += "\"}\n";
  return line;
}

Result<IndexJournalRecord> DecodeIndexJournalLine(std::string_view line) {
  if (!ChecksumHolds(line)) return Fail("the checksum does not match");

  auto parsed = ParseJson(line);
  if (!parsed) return Fail("not a JSON record", parsed.error());
  IndexJournalRecord record;
  std::string sequence;
  JsonFields fields;
  fields.Text("sequence", sequence)
      .Custom("put",
              [&record](JsonNode& value) -> Status {
                if (value.kind != JsonNode::Kind::Array) return Fail("put is not an array");
                for (JsonNode& element : value.elements) {
                  auto doc = std::make_shared<Document>();
                  if (Status decoded = DecodeDocument(element, *doc); !decoded) {
                    return Fail("a document put", decoded.error());
                  }
                  if (doc->ID.empty()) return Fail("a document put has no ID");
                  record.puts.push_back(std::move(doc));
                }
                return {};
              })
      .Custom("remove", [&record](JsonNode& value) -> Status {
        if (value.kind != JsonNode::Kind::Array) return Fail("remove is not an array");
        for (JsonNode& element : value.elements) {
          if (element.kind != JsonNode::Kind::String || element.text.empty()) {
            return Fail("an ID removed is not a text");
          }
          record.removals.push_back(std::move(element.text));
        }
        return {};
      });
  if (Status decoded = fields.Decode(*parsed); !decoded) {
    return Fail("not a journal record", decoded.error());
  }
  auto number = ParseSequence(sequence);
  if (!number) return tessaly::unexpected(std::move(number.error()));
  record.sequence = *number;
  return record;
}

namespace {

// Runs `work(i)` for every i below `count`, on a few threads when there are
// many.
void ForEachIndex(size_t count, const std::function<void(size_t)>& work) {
  const size_t threads = count < 256 ? 1 : 4;
  if (threads == 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::vector<std::jthread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&work, count, t, threads] {
      for (size_t i = t; i < count; i += threads) work(i);
    });
  }
}

}  // namespace

Result<IndexJournalReading> ReadIndexJournalText(std::string_view text) {
  // The lines first; then each decoded, on a few threads for a long
  // journal; then the rules, in order.
  struct Piece {
    std::string_view line;
    size_t at;
    bool complete;  // ends with a line feed
    bool repeat;    // the same bytes as the line before it
    std::optional<Result<IndexJournalRecord>> decoded;
  };
  std::vector<Piece> pieces;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const bool complete = end != std::string_view::npos;
    const std::string_view line = complete ? text.substr(at, end - at) : text.substr(at);
    const bool repeat = !pieces.empty() && pieces.back().complete && pieces.back().line == line;
    pieces.push_back({line, at, complete, repeat, std::nullopt});
    at = complete ? end + 1 : text.size();
  }
  ForEachIndex(pieces.size(), [&pieces](size_t i) {
    Piece& piece = pieces[i];
    if (!piece.complete || piece.repeat) return;
    // A garbled last line is dropped, not read.
    if (i + 1 == pieces.size() && !ChecksumHolds(piece.line)) return;
    piece.decoded = DecodeIndexJournalLine(piece.line);
  });

  IndexJournalReading reading;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& piece = pieces[i];
    const std::string number = std::to_string(i + 1);
    auto fail = [&number](const std::string& why) { return Fail("line " + number + ": " + why); };
    if (!piece.complete) {
      // A line the writer never finished: the change it holds was never
      // acknowledged.
      reading.droppedLast = "line " + number + " is torn";
      break;
    }
    if (piece.repeat) {
      reading.repeatedLines.push_back(i + 1);
      reading.goodBytes = piece.at + piece.line.size() + 1;
      continue;
    }
    if (!piece.decoded) {
      // The last write, cut off or garbled before it was flushed whole.
      reading.droppedLast = "line " + number + ": the checksum does not match";
      break;
    }
    Result<IndexJournalRecord>& record = *piece.decoded;
    if (!record) return fail(record.error().text());
    if (!reading.records.empty() && record->sequence != reading.records.back().sequence + 1) {
      return fail("its sequence " + std::to_string(record->sequence) + " does not follow " +
                  std::to_string(reading.records.back().sequence));
    }
    reading.offsets.push_back(piece.at);
    reading.records.push_back(std::move(*record));
    reading.goodBytes = piece.at + piece.line.size() + 1;
  }
  return reading;
}

Result<IndexJournalReading> ReadIndexJournal(const std::string& path) {
  // No journal can lie under a folder that is missing or is no folder.
  if (::access(path.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return IndexJournalReading{};
  }
  auto text = ReadFile(path);
  if (!text) return tessaly::unexpected(std::move(text.error()));
  auto reading = ReadIndexJournalText(*text);
  if (!reading) return Fail(path, reading.error());
  return reading;
}

IndexJournal::IndexJournal(std::string path, const IndexJournalReading& reading)
    : path_(std::move(path)) {
  adopt(reading);
}

void IndexJournal::adopt(const IndexJournalReading& reading) {
  size_ = reading.goodBytes;
  mustTrim_ = !reading.droppedLast.empty();
  lines_.clear();
  for (size_t i = 0; i < reading.records.size(); ++i) {
    lines_.push_back({reading.records[i].sequence, reading.offsets[i]});
  }
  if (!reading.records.empty()) nextSequence_ = reading.records.back().sequence + 1;
}

IndexJournal::~IndexJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Status IndexJournal::open() {
  if (fd_ >= 0) {
    // A journal moved away or replaced while open would take lines that no
    // start reads: the file the path names now is the journal.
    struct stat named {
    }, held{};
    if (::stat(path_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return {};
    }
    ::close(fd_);
    fd_ = -1;
    readAgain_ = true;
  }
  if (auto made = MakeDirs(DirName(path_)); !made) return made;
  const bool existed = ::access(path_.c_str(), F_OK) == 0;
  FileDescriptor opened(
      ::open(path_.c_str(), O_RDWR | O_CLOEXEC | (existed ? 0 : O_CREAT | O_EXCL), 0644));
  if (!opened.valid()) return tessaly::unexpected(PosixError("open", path_, errno));
  if (!existed) {
    if (auto synced = SyncDirectoryOf(path_); !synced) return synced;
  }
  if (readAgain_) {
    auto reading = ReadIndexJournal(path_);
    if (!reading) return tessaly::unexpected(std::move(reading.error()));
    adopt(*reading);
    readAgain_ = false;
  }
  fd_ = opened.release();
  return {};
}

Status IndexJournal::Append(IndexJournalRecord record) {
  if (Status opened = open(); !opened) return opened;
  if (mustTrim_) {
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      return tessaly::unexpected(PosixError("truncate", path_, errno));
    }
    mustTrim_ = false;
  }
  record.sequence = nextSequence_;
  const std::string line = IndexJournalLine(record);
  Status written;
  for (size_t done = 0; done < line.size();) {
    const ssize_t n =
        ::pwrite(fd_, line.data() + done, line.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      written = tessaly::unexpected(PosixError("write", path_, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written && ::fdatasync(fd_) != 0) {
    written = tessaly::unexpected(PosixError("sync", path_, errno));
  }
  if (!written) {
    // What reached the file must not stay as a torn line before the next
    // one; should cutting it off fail too, the next append tries again.
    mustTrim_ = ::ftruncate(fd_, static_cast<off_t>(size_)) != 0;
    return written;
  }
  lines_.push_back({nextSequence_, size_});
  size_ += line.size();
  ++nextSequence_;
  return {};
}

Status IndexJournal::CutBefore(uint64_t first) {
  size_t kept = 0;
  while (kept < lines_.size() && lines_[kept].sequence < first) ++kept;
  if (kept == 0 && !mustTrim_) return {};
  std::string tail;
  if (kept < lines_.size()) {
    if (Status opened = open(); !opened) return opened;
    const uint64_t from = lines_[kept].offset;
    tail.resize(size_ - from);
    for (size_t done = 0; done < tail.size();) {
      const ssize_t n =
          ::pread(fd_, tail.data() + done, tail.size() - done, static_cast<off_t>(from + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tessaly::unexpected(PosixError("read", path_, n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
  }
  const Status replaced = ReplaceFile(path_, tail, 0644);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!replaced) {
    // The file may or may not have been replaced: it is read again.
    if (auto reread = ReadIndexJournal(path_)) adopt(*reread);
    return replaced;
  }
  mustTrim_ = false;
  const uint64_t from = kept < lines_.size() ? lines_[kept].offset : size_;
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(kept));
  for (Line& line : lines_) line.offset -= from;
  size_ -= from;
  return {};
}

}  // namespace tessaly::processor
