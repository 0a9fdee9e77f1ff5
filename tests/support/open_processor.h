// Processors over a test's data root, opened as the service opens its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "processor/analyzer.h"
#include "processor/processor.h"

namespace tessaly::testing {

// A processor over `baseDir` whose analysis goes to the real client, pointed
// at `analysisURL` (a loopback stand-in) with the key "k". Fails the current
// test, and gives nullptr, when it cannot be opened.
std::unique_ptr<processor::Processor> OpenProcessor(
    const std::string& baseDir, const std::string& analysisURL,
    std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A processor over `baseDir` with `analyzer`, or, when it is nullptr, a
// FakeAnalyzer that gives its default answer.
std::unique_ptr<processor::Processor> OpenProcessor(
    const std::string& baseDir, std::unique_ptr<processor::Analyzer> analyzer = nullptr);

}  // namespace tessaly::testing
