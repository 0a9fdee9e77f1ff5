// The end of a fuzz target's run when a property it states does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace tessaly::fuzzing {

// Aborts, naming the line of the check, unless `property` holds.
inline void Check(bool property, std::source_location where = std::source_location::current()) {
  if (property) return;
  std::fprintf(stderr, "property broken at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace tessaly::fuzzing
