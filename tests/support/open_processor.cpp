/*
 * Opens processors for tests. The overload that takes a URL wraps it in a real client and hands
 * over to the one that takes an analyzer, where opening and failure reporting happen.
 */
#include "tests/support/open_processor.h"

#include <gtest/gtest.h>

#include "processor/kimi_client.h"
#include "tests/support/fake_analyzer.h"

namespace tessaly::testing {

std::unique_ptr<processor::Processor> OpenProcessor(const std::string& baseDir,
                                                    const std::string& analysisURL,
                                                    std::chrono::milliseconds timeout) {
  return OpenProcessor(baseDir, std::make_unique<processor::KimiClient>(processor::KimiSettings{
                                    .apiKey = "k", .apiURL = analysisURL, .timeout = timeout}));
}

std::unique_ptr<processor::Processor> OpenProcessor(const std::string& baseDir,
                                                    std::unique_ptr<processor::Analyzer> analyzer) {
  // Replaced before opening, so the processor is not handed a null analyzer.
  if (!analyzer) analyzer = std::make_unique<FakeAnalyzer>();
  auto opened = processor::Processor::Open({.baseDir = baseDir, .analyzer = std::move(analyzer)});
  if (!opened) {
    // Non-fatal, so the test runs on: callers must check for nullptr before using the result.
    ADD_FAILURE() << "cannot open a processor over " << baseDir << ": " << opened.error().text();
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace tessaly::testing
