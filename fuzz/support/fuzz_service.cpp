/*
 * Builds a small archive on disk once, opens a Processor on it and wraps that in a server that
 * later calls reuse. The order matters: the index is written before the archive is opened, and a
 * failure to create the folder or open the archive aborts the process.
 */
#include "fuzz/support/fuzz_service.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/log.h"
#include "processor/document.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"

namespace tessaly::fuzzing {
namespace {

processor::DocumentRef Sample(std::string id, std::string category, std::string text,
                              bool expense) {
  auto doc = std::make_shared<processor::Document>();
  doc->ID = id;
  // Pads the id with zeros to 64 characters: a 12-character id gets 52. An id over 64 would wrap
  // the unsigned subtraction.
  doc->Hash = id + std::string(64 - id.size(), '0');
  doc->Filename = "scan " + id + ".pdf";
  doc->Category = std::move(category);
  // Must come before the next line, which moves `text` away.
  doc->Summary = "Summary of " + text;
  doc->FullText = std::move(text);
  doc->PDFPath = "/nonexistent/store/" + id + ".pdf";
  doc->RecordPath = "/nonexistent/records/" + id + ".md";
  doc->ProcessedAt = *ParseRFC3339("2025-03-04T17:05:09.48213+01:00");
  doc->IsExpense = expense;
  if (expense) {
    doc->Amount = "12.50";
    doc->Vendor = "ACME";
    doc->Date = "2025-03-01";
  }
  return doc;
}

}  // namespace

api::Server& FuzzServer() {
  static api::Server* const server = [] {
    SetLogSink([](std::string_view) {});
    std::string root = "/tmp/tessaly-fuzz-XXXXXX";
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') {
      root = std::string(dir) + "/tessaly-fuzz-XXXXXX";
    }
    // mkdtemp replaces the six X's in place, so `root` then holds the real folder name.
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    ::mkdir((root + "/index").c_str(), 0755);
    // The temporary stream closes at the end of this statement, so the index is flushed before
    // Open runs.
    std::ofstream(root + "/index/master.json")
        << processor::IndexJson({Sample("a1b2c3d4e5f6", "invoice", "Total due: 12.50", true),
                                 Sample("0f0f0f0f0f0f", "Letter/Ä", "Hello Ünïcode", false)});
    auto opened = processor::Processor::Open(
        {.baseDir = root,
         .analyzer = std::make_unique<processor::KimiClient>(processor::KimiSettings{
             .apiURL = "http://127.0.0.1:1/analysis", .timeout = std::chrono::milliseconds(200)})});
    if (!opened) std::abort();
    // Released on purpose: the server is used until the process ends.
    return api::NewServer(opened->release()).release();
  }();
  return *server;
}

}  // namespace tessaly::fuzzing
