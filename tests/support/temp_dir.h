// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tessaly::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `relative`.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing parent directories.
void WriteTestFile(const std::string& path, const std::string& content);
// Creates and removes `count` empty files in `dir`, one after another.
void CreateAndRemoveFiles(const std::string& dir, int count);
// The whole content of `path`; fails the current test when it cannot be read.
std::string ReadTestFile(const std::string& path);
// Every file under `dir` with its content, by path relative to it.
std::map<std::string, std::string> FilesUnder(const std::string& dir);

}  // namespace tessaly::testing
