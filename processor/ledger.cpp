#include "processor/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

Ledger::Ledger(std::string path, std::string pendingList, RewriteSettings rewrites)
    : csvPath(std::move(path)), pendingPath(std::move(pendingList)), rewriteSettings(rewrites) {}

Ledger::~Ledger() { Stop(); }

Status Ledger::load() {
  std::optional<FileIdentity> now = IdentityOf(csvPath);
  if (loaded && now == file) return {};
  loaded = false;
  lines.clear();
  rowsOf.clear();
  file.reset();
  if (now) {
    // The identity is taken before the read: a change during it reads again.
    auto text = ReadFile(csvPath);
    if (!text) return tessaly::unexpected(std::move(text.error()));
    for (const RawRow& row : SplitRows(*text)) {
      const std::string& id = row.first() == "id" ? std::string() : row.first();
      lines.push_back({id, std::string(row.text)});
      if (!id.empty()) rowsOf[id].push_back(std::prev(lines.end()));
    }
    file = now;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return tessaly::unexpected(PosixError("stat", csvPath, errno));
  }
  loaded = true;
  for (const auto& [id, doc] : unwritten) place(id, doc);
  return {};
}

void Ledger::loadPending() {
  if (pendingRead || pendingPath.empty()) return;
  pendingRead = true;
  auto text = ReadFile(pendingPath);
  if (!text) {
    if (text.error().sysErrno() != ENOENT) {
      Log("Failed to read the ledger's pending rows: " + EscapeControl(text.error().text()));
    }
    return;
  }
  // Only whole lines: a torn last one was never acknowledged.
  std::string_view rest = *text;
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    if (end > 0) leftover.emplace(rest.substr(0, end));
  }
}

bool Ledger::changes(const std::string& id, const DocumentRef& doc) const {
  const auto found = rowsOf.find(id);
  const bool wanted = doc != nullptr && doc->IsExpense;
  if (found == rowsOf.end()) return wanted;
  if (!wanted) return true;
  const std::string& text = found->second.front()->text;
  return found->second.size() != 1 || text != Row(*doc);
}

void Ledger::place(const std::string& id, const DocumentRef& doc) {
  const bool wanted = doc != nullptr && doc->IsExpense;
  auto found = rowsOf.find(id);
  if (found == rowsOf.end()) {
    if (!wanted) return;
    if (lines.empty() && !file) lines.push_back({"", std::string(kLedgerHeader)});
    if (!lines.empty() && !lines.back().text.ends_with('\n')) lines.back().text += '\n';
    lines.push_back({id, Row(*doc)});
    rowsOf[id].push_back(std::prev(lines.end()));
    return;
  }
  std::vector<Lines::iterator>& rows = found->second;
  // The first row takes the new cells, in its place; any other goes.
  const size_t keep = wanted ? 1 : 0;
  for (size_t i = keep; i < rows.size(); ++i) lines.erase(rows[i]);
  if (wanted) {
    rows.front()->text = Row(*doc);
    rows.resize(1);
  } else {
    rowsOf.erase(found);
  }
}

Status Ledger::notePending(const std::vector<std::string>& ids) {
  if (!pendingFile.valid()) {
    const bool existed = ::access(pendingPath.c_str(), F_OK) == 0;
    if (auto made = MakeDirs(DirName(pendingPath)); !made) return made;
    pendingFile.reset(::open(pendingPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!pendingFile.valid()) return tessaly::unexpected(PosixError("open", pendingPath, errno));
    if (!existed) {
      if (auto synced = SyncDirectoryOf(pendingPath); !synced) {
        pendingFile.reset();
        return synced;
      }
    }
  }
  std::string text;
  for (const std::string& id : ids) text += id + '\n';
  if (auto written = WriteAll(pendingFile.get(), text, pendingPath); !written) return written;
  if (::fdatasync(pendingFile.get()) != 0) {
    return tessaly::unexpected(PosixError("sync", pendingPath, errno));
  }
  return {};
}

Status Ledger::rewrite() {
  // A ledger that is a symbolic link stays one: the file it names is replaced.
  const std::string target = FollowLinks(csvPath);
  if (auto made = MakeDirs(DirName(target)); !made) return made;
  Status replaced = ReplaceFileKeepingMode(
      target,
      [this](const PieceSink& put) -> Status {
        // Written in large pieces, each as it is made.
        constexpr size_t kPiece = 1 << 20;
        std::string piece;
        piece.reserve(kPiece + 4096);
        for (const Line& line : lines) {
          piece += line.text;
          if (!line.text.ends_with('\n')) piece += '\n';
          if (piece.size() >= kPiece) {
            if (Status written = put(piece); !written) return written;
            piece.clear();
          }
        }
        return piece.empty() ? Status{} : put(piece);
      },
      0644);
  if (!replaced) return replaced;
  if (!lines.empty() && !lines.back().text.ends_with('\n')) lines.back().text += '\n';
  file = IdentityOf(csvPath);
  return {};
}

Status Ledger::writeUnwritten() {
  if (unwritten.empty()) {
    clock.firstPending.reset();
    return {};
  }
  // Another program's change since is kept: the changes are played onto it.
  if (Status read = load(); !read) return read;
  if (Status written = rewrite(); !written) return written;
  unwritten.clear();
  clock.firstPending.reset();
  clock.failedAt.reset();
  // The file holds every change: the list goes, unless it still holds an
  // earlier run's IDs that Recover has yet to see to. Should its removal
  // not reach the disk, a start finds the rows agreeing already.
  if (leftover.empty()) removePending();
  return {};
}

void Ledger::removePending() {
  if (pendingPath.empty()) return;
  pendingFile.reset();
  if (::unlink(pendingPath.c_str()) != 0 && errno != ENOENT) {
    Log("Failed to remove the ledger's pending rows: " +
        EscapeControl(PosixError("remove", pendingPath, errno).text()));
  }
}

void Ledger::schedule() {
  clock.lastChange = std::chrono::steady_clock::now();
  if (!clock.firstPending) clock.firstPending = clock.lastChange;
  clockChanged.notify_all();
  if (rewriter.joinable() || stopping) return;
  // The thread takes no signal: the process's stop signals are for the
  // thread that waits for them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  rewriter = std::thread([this] { rewriteLoop(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Ledger::rewriteLoop() {
  std::unique_lock lock(mu);
  while (WaitUntilRewriteDue(lock, clockChanged, clock, rewriteSettings, stopping)) {
    if (Status written = writeUnwritten(); !written) {
      clock.failedAt = std::chrono::steady_clock::now();
      Log("Failed to rewrite the ledger: " + EscapeControl(written.error().text()) +
          "; trying again in " + std::to_string(rewriteSettings.longest.count() / 1000) + " s");
    }
  }
}

Status Ledger::Sync() {
  std::lock_guard lock(mu);
  return writeUnwritten();
}

void Ledger::Stop() {
  std::thread ending;
  {
    std::lock_guard lock(mu);
    stopping = true;
    ending = std::move(rewriter);
  }
  clockChanged.notify_all();
  if (ending.joinable()) ending.join();
  std::lock_guard lock(mu);
  if (Status written = writeUnwritten(); !written) {
    Log("Failed to rewrite the ledger: " + EscapeControl(written.error().text()) +
        "; the next start makes it agree");
  }
}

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
  if (auto read = load(); !read) return read;
  // A row found there may be one whose flush failed: flushed again.
  if (rowsOf.contains(doc.ID)) return sync ? flushed(fd.get()) : Status{};

  // One write for the row, after a line feed that a last line without one
  // lacks; the file is only appended to under mu, so its size is where the
  // row begins.
  const off_t start = file ? file->size : 0;
  const bool endsLine = lines.empty() || lines.back().text.ends_with('\n');
  const std::string row = (endsLine ? "" : "\n") + Row(doc);
  const ssize_t n = ::write(fd.get(), row.data(), row.size());
  if (n != static_cast<ssize_t>(row.size())) {
    const int err = n < 0 ? errno : ENOSPC;
    Status failed = tessaly::unexpected(PosixError("write", csvPath, err));
    if (n > 0 && ::ftruncate(fd.get(), start) != 0) {
      Log("Failed to cut off a partial ledger row: " +
          EscapeControl(PosixError("truncate", csvPath, errno).text()));
    }
    loaded = false;  // read it again next time
    return failed;
  }
  if (!endsLine) lines.back().text += '\n';
  lines.push_back({doc.ID, Row(doc)});
  rowsOf[doc.ID].push_back(std::prev(lines.end()));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    file = FileIdentity::Of(st);
  } else {
    loaded = false;
  }
  return sync ? flushed(fd.get()) : Status{};
}

Status Ledger::flushed(int fd) const {
  if (::fsync(fd) != 0) return tessaly::unexpected(PosixError("sync", csvPath, errno));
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
  loadPending();
  if (auto read = load(); !read) return read;
  std::vector<std::string> changed;
  for (const auto& [id, doc] : docs) {
    if (changes(id, doc)) changed.push_back(id);
  }
  if (changed.empty()) return {};

  if (pendingPath.empty()) {
    for (const std::string& id : changed) {
      place(id, docs.at(id));
      unwritten[id] = docs.at(id);
    }
    if (Status written = writeUnwritten(); !written) {
      // The rows are read again from the file, which is as it was.
      unwritten.clear();
      loaded = false;
      return written;
    }
    return {};
  }
  if (auto noted = notePending(changed); !noted) return noted;
  for (const std::string& id : changed) {
    place(id, docs.at(id));
    unwritten[id] = docs.at(id);
  }
  if (stopping) return writeUnwritten();
  schedule();
  return {};
}

void Ledger::Recover(std::vector<DocumentRef> catalogued) {
  std::lock_guard lock(mu);
  loadPending();
  if (auto read = load(); !read) {
    Log("Failed to read the expense ledger: " + EscapeControl(read.error().text()));
    return;  // rows are never written blind
  }
  if (!leftover.empty()) {
    std::unordered_map<std::string_view, const DocumentRef*> byId;
    for (const DocumentRef& doc : catalogued) byId.emplace(doc->ID, &doc);
    for (const std::string& id : leftover) {
      const auto found = byId.find(id);
      const DocumentRef doc = found == byId.end() ? nullptr : *found->second;
      if (changes(id, doc)) {
        place(id, doc);
        unwritten[id] = doc;
      }
    }
    leftover.clear();
  }
  // The file is made current before the service serves: with these rows,
  // and with those that the settling of cut-off changes has just changed.
  if (unwritten.empty()) {
    removePending();
  } else if (Status written = writeUnwritten(); !written) {
    Log("Failed to rewrite the ledger: " + EscapeControl(written.error().text()) +
        "; trying again in " + std::to_string(rewriteSettings.longest.count() / 1000) + " s");
    schedule();
    clock.failedAt = std::chrono::steady_clock::now();
  }
  std::erase_if(catalogued, [](const DocumentRef& doc) { return !doc->IsExpense; });
  for (DocumentRef& doc : catalogued) {
    if (!rowsOf.contains(doc->ID)) pending.push_back(std::move(doc));
  }
  flush();
}

}  // namespace tessaly::processor
