// What the upload benchmarks share: a client that sends one multipart upload
// to the service on loopback from a block it sends again and again (so that
// the process's memory grows only by the service's), and the process's
// memory figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaly::bench {

// Uploads to POST /ingest on 127.0.0.1:`port` a file named `filename` whose
// content is `first` followed by `blocks` copies of `block`; whether it was
// answered 200.
bool UploadBlocks(uint16_t port, std::string_view filename, std::string_view first,
                  std::string_view block, size_t blocks);

// A figure from /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it
// cannot be read.
size_t StatusBytes(const char* name);

// Sets the peak resident memory (VmHWM) back to what is resident now.
void ResetPeakMemory();

}  // namespace tessaly::bench
