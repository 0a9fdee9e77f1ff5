// The expense ledger: one CSV row per expense document, appended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "common/path.h"
#include "processor/processor.h"

namespace tessaly::processor {
namespace {

constexpr std::string_view kHeader = "id,date,vendor,amount,category,summary,pdf_path\n";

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

std::string Row(const Document& doc) {
  return Plain(doc.ID) + ',' + Plain(doc.Date) + ',' + Quoted(doc.Vendor) + ',' +
         Plain(doc.Amount) + ',' + Plain(doc.Category) + ',' + Quoted(doc.Summary) + ',' +
         Plain(doc.PDFPath) + '\n';
}

}  // namespace

Status Processor::exportExpense(const Document& doc) {
  const std::string exportsDir = JoinPath({baseDir, "exports"});
  (void)MakeDirs(exportsDir);  // a failure shows below
  const std::string csvPath = JoinPath({exportsDir, "expenses.csv"});

  // One export at a time, so the header is written once and always first.
  std::lock_guard lock(ledgerMu);
  struct stat st {};
  if (::stat(csvPath.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto written = WriteFile(csvPath, kHeader, 0644); !written) return written;
  }

  FileDescriptor fd(::open(csvPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(PosixError("open", csvPath, errno));
  return WriteAll(fd.get(), Row(doc), csvPath);
}

}  // namespace tessaly::processor
