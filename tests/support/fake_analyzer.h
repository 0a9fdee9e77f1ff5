// An analysis double that needs no HTTP server: answers every call with a
// set result or failure, or with one computed per call, and records the
// calls. May be used from several threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "processor/analyzer.h"

namespace tessaly::testing {

class FakeAnalyzer final : public processor::Analyzer {
 public:
  struct Call {
    std::string data;
    std::string mimeType;
  };
  using Handler = std::function<Result<processor::KimiResult>(const Call& call)>;

  // Every later call gets `answer`.
  void Answer(Result<processor::KimiResult> answer);
  // Every later call gets what `handler` computes; it may run on several
  // threads at once.
  void SetHandler(Handler handler);
  // The calls so far, in order.
  std::vector<Call> calls() const;

  // Until Answer or SetHandler: category "other", summary "ok", full text
  // "text", no expense. The call's data is the content read whole; a failure
  // to read it fails the call, unrecorded.
  Result<processor::KimiResult> Analyze(const processor::DocumentContent& content,
                                        std::string_view mimeType) const override;
  // As the hosted model's failures begin.
  std::string_view FailureContext() const override { return "Kimi analysis failed"; }

 private:
  mutable std::mutex mu;
  Handler handler;                   // guarded by mu; empty: the default answer
  mutable std::vector<Call> calls_;  // guarded by mu
};

}  // namespace tessaly::testing
