// libvips's own text for a failure, for the render module's error texts.
#pragma once

#include <string>
#include <vips/vips8>

namespace tessaly::render {

// The failure's text on one line, "unknown error" when libvips gave none. The
// error buffer it was taken from is cleared, so that it does not pile up.
std::string VipsFailureText(const vips::VError& e);

}  // namespace tessaly::render
