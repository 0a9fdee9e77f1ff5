/*
 * Archives documents through a real processor, then reaches them over HTTP or straight from the
 * disk, so that tests can compare the two. Ownership runs from `served` to the processor to the
 * analysis double; the fixture keeps plain pointers to the inner two, which are valid only between
 * Open and Close. Archive sets the double's answer before it has the file processed.
 */
#include "tests/support/served_archive.h"

#include <filesystem>

#include "tests/support/archive_state.h"
#include "tests/support/open_processor.h"

namespace tessaly::testing {

namespace fs = std::filesystem;

void ServedArchiveTest::Open() {
  auto owned = std::make_unique<FakeAnalyzer>();
  // Taken before the move below, which leaves `owned` empty.
  analyzer = owned.get();
  std::unique_ptr<processor::Processor> opened = OpenProcessor(base(), std::move(owned));
  ASSERT_NE(opened, nullptr);
  served = std::make_unique<ServedProcessor>(std::move(opened));
  proc = served->proc.get();
}

void ServedArchiveTest::Close() {
  // Ends the serving thread and destroys the processor; the null `proc` then makes Disk read the
  // files alone.
  served.reset();
  proc = nullptr;
  analyzer = nullptr;
}

std::string ServedArchiveTest::Archive(const std::string& name, const std::string& content,
                                       const processor::KimiResult& result) {
  analyzer->Answer(result);
  const std::string path = base() + "/inbox/" + name;
  WriteTestFile(path, content);
  const Status processed = proc->ProcessFile(path);
  EXPECT_TRUE(processed) << processed.error().text();
  // The ID comes from the content alone, so it is given even when processing failed.
  return IdOf(content);
}

RawResponse ServedArchiveTest::Send(const std::string& method, const std::string& target,
                                    const std::string& body, const std::string& fields) {
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Exchange has already failed the test when it gives no response.
  return Exchange(port(), request).value_or(RawResponse{});
}

std::string ServedArchiveTest::ETag(const std::string& id) {
  return Send("GET", "/doc/" + id, "", "").Header("ETag").value_or("<none>");
}

processor::Document ServedArchiveTest::Indexed(const std::string& id) {
  const ArchiveState disk = ReadArchive(base());
  const processor::Document* doc = disk.Find(id);
  EXPECT_NE(doc, nullptr) << id;
  return doc ? *doc : processor::Document{};
}

ArchiveState ServedArchiveTest::Disk() {
  return proc ? ReadArchive(base(), *proc) : ReadArchive(base());
}

std::vector<CsvRow> ServedArchiveTest::LedgerRows() { return Disk().ledgerRows; }

std::map<std::string, std::string> ServedArchiveTest::SettledFiles() {
  const Status saved = proc->saveIndex();
  EXPECT_TRUE(saved) << saved.error().text();
  return FilesUnder(base());
}

void ServedArchiveTest::ExpectNoChangeUnderWay(const std::string& context) {
  const std::string marks = base() + "/index/changes";
  // A missing folder counts as empty; exists is asked first because is_empty throws for a missing
  // path.
  EXPECT_TRUE(!fs::exists(marks) || fs::is_empty(marks))
      << context << ": a change is left under way";
}

void ServedArchiveTest::ExpectSettled(const std::string& context) {
  ExpectConsistent(Disk(), context);
  ExpectNoChangeUnderWay(context);
}

}  // namespace tessaly::testing
