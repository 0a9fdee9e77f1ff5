#include "common/error.h"

#include <cctype>
#include <cstring>

namespace tessaly {

Error::Error(std::string message, int sysErrno) : text_(std::move(message)), sysErrno_(sysErrno) {}

Error::Error(std::string_view context, Error cause)
    : text_(std::string(context) + ": " + cause.text()),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

int Error::sysErrno() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return e->sysErrno_;
}

std::string ErrnoText(int err) {
  char buffer[256];
  std::string text = strerror_r(err, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PosixError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), err);
}

}  // namespace tessaly
