/*
 * Checks that an error still tells whether its cause may pass after another error is wrapped
 * around it, both when PosixError derives this from errno and when MayPass sets it with a delay.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessaly {
namespace {

TEST(ErrorTest, SystemErrorsThatMayPassAreToldAtAnyDepth) {
  struct Case {
    int err;
    bool mayPass;
  } cases[] = {
      {EMFILE, true},  {ENFILE, true},   {ENOSPC, true},  {EDQUOT, true},
      {EROFS, true},   {EACCES, true},   {EIO, true},     {ENOENT, false},
      {EISDIR, false}, {ENOTDIR, false}, {EINVAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Error first = PosixError("open", "/x", c.err);
    EXPECT_EQ(first.mayPass(), c.mayPass);
    EXPECT_EQ(Error("failed to store PDF", first).mayPass(), c.mayPass);
    // An errno carries no delay, even where it may pass.
    EXPECT_EQ(first.retryAfter(), std::nullopt);
  }
  Error marked("API error 503: busy");
  marked.MayPass(std::chrono::seconds(3));
  const Error wrapped("Kimi analysis failed", marked);
  EXPECT_TRUE(wrapped.mayPass());
  EXPECT_EQ(wrapped.retryAfter(), std::chrono::seconds(3));
  // Wrapping puts the outer text first, then a colon and the inner text.
  EXPECT_EQ(wrapped.text(), "Kimi analysis failed: API error 503: busy");
  EXPECT_FALSE(Error("unsupported file type: .txt").mayPass());
}

}  // namespace
}  // namespace tessaly
