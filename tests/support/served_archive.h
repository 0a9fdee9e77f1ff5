// A data root archived through the pipeline with the analysis double, its
// processor served on a loopback port: the fixture of the tests of the routes
// that change documents. It can be started again over the same root, which
// runs the start's recovery. The serving thread is ServedProcessor's.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "processor/document.h"
#include "processor/processor.h"
#include "tests/support/archive_state.h"
#include "tests/support/csv.h"
#include "tests/support/fake_analyzer.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {

class ServedArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  // Opens the data root with a fresh analysis double and serves it.
  void Open();
  // Stops serving and closes the processor.
  void Close();
  void Restart() {
    Close();
    Open();
  }

  std::string base() const { return home / "documents"; }
  uint16_t port() const { return served->server->port(); }

  // Archives `content` under `name` through the pipeline, analysed as
  // `result`; gives its ID.
  std::string Archive(const std::string& name, const std::string& content,
                      const processor::KimiResult& result);
  // Sends `method target` with `fields` (each ending in CRLF) and `body`;
  // an exchange that fails gives an empty response.
  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& body = "",
                   const std::string& fields = "Content-Type: application/json\r\n");
  // The entity tag GET /doc/`id` answers with, or "<none>".
  std::string ETag(const std::string& id);
  // The document as the index file holds it; fails the test when it is not there.
  processor::Document Indexed(const std::string& id);
  // The data root as ReadArchive reads it, once the open processor's
  // ledger holds every change.
  ArchiveState Disk();
  std::vector<CsvRow> LedgerRows();
  // Every file under the data root by its path there (FilesUnder), once the
  // index file holds every change: then no rewrite of the index is due in
  // the background, and a request that changes nothing leaves all as it is.
  std::map<std::string, std::string> SettledFiles();
  // No change is left under way: the folder of change marks is empty.
  void ExpectNoChangeUnderWay(const std::string& context = "");
  // The data root keeps its rules (ExpectConsistent) and no change is left
  // under way.
  void ExpectSettled(const std::string& context = "");

  LogCapture logs;
  TempDir home;
  FakeAnalyzer* analyzer = nullptr;      // owned by proc
  processor::Processor* proc = nullptr;  // owned by served
  std::unique_ptr<ServedProcessor> served;
};

}  // namespace tessaly::testing
