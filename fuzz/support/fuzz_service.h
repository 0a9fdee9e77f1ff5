// The real API server for fuzz targets: one per process, over a data root in
// a new temporary folder with a catalogue of two documents, an analysis URL
// that refuses connections at once, and the log silenced.
#pragma once

#include "api/server.h"

namespace tessaly::fuzzing {

// Built on first use; lives until the process ends.
api::Server& FuzzServer();

}  // namespace tessaly::fuzzing
