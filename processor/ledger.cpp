#include "processor/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

// The first characters by which a spreadsheet takes a cell for a formula.
constexpr std::string_view kFormulaStarts = "=+-@\t\r";

// `value` between double quotes, every double quote inside doubled.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A column written as it is, unless it holds a character that would shift
// the row's columns; then it is quoted.
std::string Plain(std::string_view value) {
  return value.find_first_of(",\"\r\n") == std::string_view::npos ? std::string(value)
                                                                  : Quoted(value);
}

// Whether `text` is a plain number: digits, with single '.' or ',' between
// them as the decimal and thousands separators ("12", "1,234.50", "12,5").
bool PlainNumber(std::string_view text) {
  if (text.empty()) return false;
  bool digitBefore = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if ((c == '.' || c == ',') && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

// A text column as a spreadsheet must show it: one that it would read as a
// formula, by its first character, gets a leading '\''.
std::string Text(std::string_view value) {
  if (!value.empty() && kFormulaStarts.find(value.front()) != std::string_view::npos) {
    return "'" + std::string(value);
  }
  return std::string(value);
}

// A figure column (amount, date) likewise, except that a sign before a
// plain number ("-12.50", "+3") stays as it is.
std::string Figure(std::string_view value) {
  if (!value.empty() && (value.front() == '+' || value.front() == '-') &&
      PlainNumber(value.substr(1))) {
    return std::string(value);
  }
  return Text(value);
}

std::string Row(const Document& doc) { return LedgerCells(doc) + '\n'; }

// One row of a ledger's text: all of it, its line feed included (none for
// a last row without one), and its fields, unquoted.
struct RawRow {
  std::string_view text;
  std::vector<std::string> fields;  // at least one

  const std::string& first() const { return fields.front(); }
};

// The rows of `csv`. A quoted field runs to its closing quote, line feeds
// included; a quote inside an unquoted field is taken as it stands.
std::vector<RawRow> SplitRows(std::string_view csv) {
  std::vector<RawRow> rows;
  size_t pos = 0;
  while (pos < csv.size()) {
    const size_t start = pos;
    std::vector<std::string> fields;
    for (;;) {  // one field per turn
      std::string field;
      if (pos < csv.size() && csv[pos] == '"') {
        ++pos;
        while (pos < csv.size()) {
          if (csv[pos] == '"') {
            if (pos + 1 < csv.size() && csv[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          field += csv[pos++];
        }
      }
      while (pos < csv.size() && csv[pos] != ',' && csv[pos] != '\n') field += csv[pos++];
      fields.push_back(std::move(field));
      if (pos >= csv.size() || csv[pos] == '\n') {
        pos = std::min(pos + 1, csv.size());
        break;
      }
      ++pos;  // the comma
    }
    rows.push_back({csv.substr(start, pos - start), std::move(fields)});
  }
  return rows;
}

// The IDs that have a row: the first column of every row but the header.
std::set<std::string> FirstColumn(std::string_view csv) {
  std::set<std::string> ids;
  for (RawRow& row : SplitRows(csv)) {
    if (row.first() != "id" && !row.first().empty()) ids.insert(std::move(row.fields.front()));
  }
  return ids;
}

// A text cell as the document held it: the leading '\'' that Text gave a
// cell a spreadsheet would read as a formula taken off.
std::string Untext(std::string value) {
  if (value.size() >= 2 && value.front() == '\'' &&
      kFormulaStarts.find(value[1]) != std::string_view::npos) {
    value.erase(0, 1);
  }
  return value;
}

}  // namespace

std::string LedgerCells(const Document& doc) {
  return Plain(doc.ID) + ',' + Plain(Figure(doc.Date)) + ',' + Quoted(Text(doc.Vendor)) + ',' +
         Plain(Figure(doc.Amount)) + ',' + Plain(Text(doc.Category)) + ',' +
         Quoted(Text(doc.Summary)) + ',' + Plain(doc.PDFPath);
}

std::string QuotedTextCell(std::string_view value) { return Quoted(Text(value)); }

std::vector<LedgerRow> ReadLedgerRows(std::string_view csv) {
  std::vector<LedgerRow> rows;
  for (RawRow& raw : SplitRows(csv)) {
    if (raw.first() == "id" || raw.first().empty()) continue;
    raw.fields.resize(std::max<size_t>(raw.fields.size(), 7));
    rows.push_back({.id = std::move(raw.fields[0]),
                    .date = Untext(std::move(raw.fields[1])),
                    .vendor = Untext(std::move(raw.fields[2])),
                    .amount = Untext(std::move(raw.fields[3])),
                    .category = Untext(std::move(raw.fields[4])),
                    .summary = Untext(std::move(raw.fields[5])),
                    .pdfPath = std::move(raw.fields[6])});
  }
  return rows;
}

Ledger::Ledger(std::string path) : csvPath(std::move(path)) {}

Status Ledger::exportExpense(const Document& doc) {
  std::lock_guard lock(mu);
  return appendRow(doc);
}

Status Ledger::appendRow(const Document& doc, bool sync) {
  (void)MakeDirs(DirName(csvPath));  // a failure shows below

  FileDescriptor fd(::open(csvPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) {
    // A new ledger begins with its header; a header cut off is not left.
    fd.reset(::open(csvPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) return tessaly::unexpected(PosixError("open", csvPath, errno));
    if (auto written = WriteAll(fd.get(), kLedgerHeader, csvPath); !written) {
      ::unlink(csvPath.c_str());
      return written;
    }
    if (auto synced = SyncDirectoryOf(csvPath); !synced) return synced;
  }
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", csvPath, errno));
  if (auto read = refreshIDs(fd.get()); !read) return read;
  // A row found there may be one whose flush failed: flushed again.
  if (ids.contains(doc.ID)) return sync ? flushed(fd.get()) : Status{};

  // One write for the row; the file is only appended to under mu, so its
  // size is where the row begins.
  const off_t start = file->size;
  const std::string row = Row(doc);
  const ssize_t n = ::write(fd.get(), row.data(), row.size());
  if (n != static_cast<ssize_t>(row.size())) {
    const int err = n < 0 ? errno : ENOSPC;
    Status failed = tessaly::unexpected(PosixError("write", csvPath, err));
    if (n > 0 && ::ftruncate(fd.get(), start) != 0) {
      Log("Failed to cut off a partial ledger row: " +
          EscapeControl(PosixError("truncate", csvPath, errno).text()));
    }
    file.reset();  // read it again next time
    return failed;
  }
  ids.insert(doc.ID);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    file = FileIdentity::Of(st);
  } else {
    file.reset();
  }
  return sync ? flushed(fd.get()) : Status{};
}

Status Ledger::flushed(int fd) const {
  if (::fsync(fd) != 0) return tessaly::unexpected(PosixError("sync", csvPath, errno));
  return {};
}

Status Ledger::refreshIDs(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tessaly::unexpected(PosixError("stat", csvPath, errno));
  const FileIdentity now = FileIdentity::Of(st);
  if (file && file->dev == now.dev && file->ino == now.ino && file->size == now.size) return {};
  // Read through a descriptor of its own: `fd` may be one that appends.
  auto text = ReadFile(csvPath);
  if (!text) return tessaly::unexpected(std::move(text.error()));
  ids = FirstColumn(*text);
  file = now;
  file->size = static_cast<off_t>(text->size());
  return {};
}

void Ledger::Follow(const DocumentRef& doc) {
  std::lock_guard lock(mu);
  if (doc->IsExpense) pending.push_back(doc);
  flush();
}

void Ledger::flush() {
  std::stable_sort(pending.begin(), pending.end(), [](const DocumentRef& a, const DocumentRef& b) {
    return std::pair(a->ProcessedAt.seconds, a->ProcessedAt.subseconds) <
           std::pair(b->ProcessedAt.seconds, b->ProcessedAt.subseconds);
  });
  // The rows are written one after another and flushed once, together: a
  // backfill of thousands of rows costs one flush, not thousands.
  size_t done = 0;
  for (; done < pending.size(); ++done) {
    if (auto appended = appendRow(*pending[done], /*sync=*/false); !appended) {
      Log("Failed to export expense: " + EscapeControl(appended.error().text()));
      break;
    }
  }
  if (done == 0) return;
  FileDescriptor fd(::open(csvPath.c_str(), O_WRONLY | O_CLOEXEC));
  Status synced =
      fd.valid() ? flushed(fd.get()) : tessaly::unexpected(PosixError("open", csvPath, errno));
  if (!synced) {
    // Written but maybe not on disk: they stay queued, and the next try
    // finds them there and flushes them.
    Log("Failed to export expense: " + EscapeControl(synced.error().text()));
    return;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(done));
}

Status Ledger::Mirror(const std::string& id, const DocumentRef& doc) { return Mirror({{id, doc}}); }

Status Ledger::Mirror(const std::map<std::string, DocumentRef>& docs) {
  std::lock_guard lock(mu);
  std::erase_if(pending, [&docs](const DocumentRef& queued) { return docs.contains(queued->ID); });
  auto wanted = [](const DocumentRef& doc) { return doc != nullptr && doc->IsExpense; };
  const bool anyWanted = std::any_of(docs.begin(), docs.end(),
                                     [&wanted](const auto& entry) { return wanted(entry.second); });
  // A ledger that is a symbolic link stays one: the file it names is replaced.
  const std::string target = FollowLinks(csvPath);
  auto text = ReadFile(target);
  if (!text && (text.error().sysErrno() != ENOENT || !anyWanted)) {
    if (text.error().sysErrno() == ENOENT) return {};  // no ledger, and no row for them
    return tessaly::unexpected(std::move(text.error()));
  }
  const std::string current = text ? std::move(*text) : std::string(kLedgerHeader);

  std::string next;
  next.reserve(current.size() + 256 * docs.size());
  std::set<std::string_view> placed;
  for (const RawRow& row : SplitRows(current)) {
    const auto changed = docs.find(row.first());
    if (changed == docs.end()) {
      next += row.text;
      if (!row.text.ends_with('\n')) next += '\n';
    } else if (wanted(changed->second) && placed.insert(changed->first).second) {
      next += Row(*changed->second);  // in place of the row it had
    }
  }
  for (const auto& [id, doc] : docs) {
    if (wanted(doc) && !placed.contains(id)) next += Row(*doc);  // a new row at the end
  }
  if (text && next == current) return {};

  if (auto made = MakeDirs(DirName(target)); !made) return made;
  Status replaced = ReplaceFileKeepingMode(
      target, [&next](const PieceSink& put) { return put(next); }, 0644);
  file.reset();  // read again before the next append
  if (!replaced) return replaced;
  ids = FirstColumn(next);
  return {};
}

void Ledger::Backfill(std::vector<DocumentRef> catalogued) {
  std::erase_if(catalogued, [](const DocumentRef& doc) { return !doc->IsExpense; });
  if (catalogued.empty()) return;
  std::lock_guard lock(mu);
  FileDescriptor fd(::open(csvPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    if (auto read = refreshIDs(fd.get()); !read) {
      Log("Failed to read the expense ledger: " + EscapeControl(read.error().text()));
      return;  // rows are never written blind
    }
  } else if (errno != ENOENT) {
    Log("Failed to read the expense ledger: " +
        EscapeControl(PosixError("open", csvPath, errno).text()));
    return;
  }
  for (DocumentRef& doc : catalogued) {
    if (!ids.contains(doc->ID)) pending.push_back(std::move(doc));
  }
  flush();
}

}  // namespace tessaly::processor
