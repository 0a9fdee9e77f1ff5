// Lexical path rules: cleaning, joining, base names and extensions.
#include "common/path.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessaly {
namespace {

// A ".." cancels the name before it. In "a/../../b" the first one removes "a", the second has
// nothing left to cancel and stays, giving "../b"; after a leading slash it is dropped instead.
// Names such as "..." and "..b" are ordinary.
TEST(PathTest, CleanPath) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/b/", "a/b"},
      {"a//b///c", "a/b/c"},
      {"//a//b//", "/a/b"},
      {"./a", "a"},
      {"a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/b/../..", "."},
      {"../a", "../a"},
      {"../../a/", "../../a"},
      {"a/../../b", "../b"},
      {"a/b/../../../..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/home/user/./documents/", "/home/user/documents"},
      {".../a", ".../a"},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CleanPath(c.input), c.expected);
  }
}

// Empty elements are skipped and the joined path is cleaned. With nothing but empty elements the
// result is empty, not the "." that cleaning an empty path gives. A later element with a leading
// slash does not start afresh.
TEST(PathTest, JoinPath) {
  struct Case {
    // The arrays behind these lists live as long as `cases` because each list is initialised
    // directly within the aggregate; a constructor taking the list would leave it dangling.
    std::initializer_list<std::string_view> elements;
    const char* expected;
  } cases[] = {
      {{"", "documents"}, "documents"},
      {{"/", "documents"}, "/documents"},
      {{"/home/user", "documents"}, "/home/user/documents"},
      {{"/home/user/", "documents"}, "/home/user/documents"},
      {{"/home//user/.", "documents/"}, "/home/user/documents"},
      {{"/home/user", "..", "documents"}, "/home/documents"},
      {{"..", "documents"}, "../documents"},
      {{".", "documents"}, "documents"},
      {{"a", "", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},
      {{"documents", "index", "master.json"}, "documents/index/master.json"},
      {{"a", "../.."}, ".."},
      {{"", ""}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(JoinPath(c.elements), c.expected);
  }
}

// Trailing slashes are ignored, so "/a/b/" gives "b", while a path of slashes alone gives "/".
TEST(PathTest, BaseName) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"a/b.pdf", "b.pdf"}, {"b.pdf", "b.pdf"}, {"/inbox/scan 1.PNG", "scan 1.PNG"},
      {"/a/b/", "b"},       {"a//", "a"},       {"/", "/"},
      {"///", "/"},         {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(BaseName(c.input), c.expected);
  }
}

// Counts from the last dot of the last element and keeps its case. A trailing slash leaves that
// element empty, unlike in BaseName.
TEST(PathTest, Extension) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"a/b.pdf", ".pdf"},    {"scan.JPEG", ".JPEG"}, {"archive.tar.gz", ".gz"},
      {"noext", ""},          {"dir.d/noext", ""},    {"dir.d/", ""},
      {".hidden", ".hidden"}, {"trailing.", "."},     {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Extension(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tessaly
