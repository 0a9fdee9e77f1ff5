// Stand-ins for scanned files, for tests that drop files into an inbox: each
// ends the way a whole file of its kind ends, so that the watcher takes it as
// soon as its writer is done.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::testing {

// "%PDF-1.4\n", `text`, "\n%%EOF\n".
std::string PdfWith(std::string_view text);
// The PNG signature, `text`, the IEND chunk.
std::string PngWith(std::string_view text);
// The start-of-image marker FF D8, `text`, the end-of-image marker FF D9.
std::string JpegWith(std::string_view text);

}  // namespace tessaly::testing
