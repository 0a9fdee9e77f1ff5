// Lexical path handling: no file system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessaly {

// The shortest path naming the same file as `path`, by lexical rules only:
// repeated '/' fold into one, '.' elements go, a '..' element removes the
// element before it (dropped at the start of an absolute path, kept at the
// start of a relative one), and a trailing '/' goes. "" gives ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with '/' and cleans the result; all elements
// empty gives "". JoinPath({"", "documents"}) is "documents".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The last element of `path` after trailing slashes are dropped: "a/b.pdf"
// gives "b.pdf", "/" gives "/", "" gives ".".
std::string BaseName(std::string_view path);

// The extension of the last element: the text from its last '.' to the end,
// empty when that element has no '.'. Not lower-cased.
std::string Extension(std::string_view path);

}  // namespace tessaly
