#include "processor/processor.h"

namespace tessaly::processor {

Status Processor::exportExpense(const Document&) { return Fail("not implemented"); }

}  // namespace tessaly::processor
