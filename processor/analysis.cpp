/*
 * Fails each call with the same error, and reads neither argument.
 */
#include "processor/processor.h"

namespace tessaly::processor {

Result<KimiResult> Processor::analyzeWithKimi(std::string_view, std::string_view) const {
  return Fail("not implemented");
}

}  // namespace tessaly::processor
