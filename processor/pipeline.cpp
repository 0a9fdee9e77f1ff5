#include "processor/processor.h"

namespace tessaly::processor {

Status Processor::ProcessFile(const std::string&) { return Fail("not implemented"); }

}  // namespace tessaly::processor
