/*
 * Answers analysis calls in memory. Analyze reads the whole content, records the call and then
 * runs a copy of the current handler, or gives the default result when none is set; Answer is a
 * handler that returns the same value each time.
 */
#include "tests/support/fake_analyzer.h"

namespace tessaly::testing {

void FakeAnalyzer::Answer(Result<processor::KimiResult> answer) {
  SetHandler([answer = std::move(answer)](const Call&) { return answer; });
}

void FakeAnalyzer::SetHandler(Handler next) {
  std::lock_guard lock(mu);
  handler = std::move(next);
}

std::vector<FakeAnalyzer::Call> FakeAnalyzer::calls() const {
  std::lock_guard lock(mu);
  return calls_;
}

Result<processor::KimiResult> FakeAnalyzer::Analyze(const processor::DocumentContent& content,
                                                    std::string_view mimeType) const {
  Call call{std::string(content.size(), '\0'), std::string(mimeType)};
  if (Status read = content.ReadAt(0, call.data); !read) return tessaly::unexpected(read.error());
  Handler answer;
  {
    std::lock_guard lock(mu);
    calls_.push_back(call);
    // Copied so that it runs unlocked and may call calls() or SetHandler itself.
    answer = handler;
  }
  if (answer) return answer(call);
  return processor::KimiResult{.Category = "other", .Summary = "ok", .FullText = "text"};
}

}  // namespace tessaly::testing
