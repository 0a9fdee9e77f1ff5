/*
 * Builds chains of errors and answers questions about them. The text is joined once, when an error
 * is wrapped, while the errno, retry and throttle answers are read from the innermost cause. Marks
 * therefore have to be set before wrapping; on a wrapper they have no effect.
 */
#include "common/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tessaly {

Error::Error(std::string message, int sysErrno) : text_(std::move(message)), sysErrno_(sysErrno) {}

// text_ is declared before cause_, so it is initialised first and reads `cause` before the move
// empties it.
Error::Error(std::string_view context, Error cause)
    : text_(std::string(context) + ": " + cause.text()),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

const Error& Error::firstCause() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

int Error::sysErrno() const { return firstCause().sysErrno_; }

Error& Error::MayPass(std::optional<std::chrono::seconds> retryAfter) {
  mayPass_ = true;
  retryAfter_ = retryAfter;
  return *this;
}

bool Error::mayPass() const {
  const Error& first = firstCause();
  // An explicit mark wins over the errno. Unmarked, ENOSPC gives true, while ENOENT or 0 gives
  // false.
  if (first.mayPass_) return true;
  switch (first.sysErrno_) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
    case EAGAIN:
    case EINTR:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

std::optional<std::chrono::seconds> Error::retryAfter() const { return firstCause().retryAfter_; }

Error& Error::Throttle() {
  throttled_ = true;
  return *this;
}

bool Error::throttled() const { return firstCause().throttled_; }

std::string ErrnoText(int err) {
  char buffer[256];
  // This is the GNU strerror_r: the text is at the returned pointer, which need not be `buffer`.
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
